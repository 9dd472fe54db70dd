// PLY export of a live point cloud: a binary little-endian PLY written under "<name>.part" and
// published under the destination name only when complete, never over an existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "point_cloud/point_cloud.h"

namespace orx::point_cloud {

// The nine header lines, each ended by a line feed.
std::string format_ply_header(uint64_t frame_set_id, uint64_t point_count);

// The partial file beside `destination`: its file name plus ".part", or "part" without a file name.
std::filesystem::path ply_partial_path(const std::filesystem::path& destination);

// Writes the cloud to `destination`; an existing destination or partial file is never touched.
base::Status<PointCloudError> write_ply_file(const std::filesystem::path& destination, const LivePointCloud& cloud);

struct ExportPointCloudRequest {
  std::string path;
  PointCloudRequest cloud;
};
struct ExportResult {
  std::string path;
  std::string frame_set_id;
  uint64_t point_count = 0;
};
// The blocking work of `export_live_point_cloud`.
base::Result<ExportResult, core::CommandError> export_point_cloud_task_body(LiveSessionSlot& slot,
                                                                            PointCloudFilterCache& cache,
                                                                            const ExportPointCloudRequest& request);

}  // namespace orx::point_cloud