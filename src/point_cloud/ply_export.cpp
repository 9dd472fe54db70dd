// PLY export. The partial file is created exclusively, flushed to disk and then published with a
// rename that refuses to replace anything, so two exports racing for one name cannot clobber each
// other or a file the user already had; any failure removes the partial file.
#include "point_cloud/ply_export.h"

#include <cerrno>

#include "base/file_publish.h"

namespace orx::point_cloud {
namespace {

namespace fs = std::filesystem;
using Kind = PointCloudError::Kind;

}  // namespace

// Example: frame_set_id 42 and 1000 points give "comment dravolune_q218 frame_set_id 42" and
// "element vertex 1000". The three float properties match the x, y, z floats of each Point written
// after the header.
std::string format_ply_header(uint64_t frame_set_id, uint64_t point_count) {
  std::string h;
  h += "ply\n";
  h += "format binary_little_endian 1.0\n";
  h += "comment dravolune_q218 frame_set_id " + format_u64_decimal(frame_set_id) + "\n";
  h += "comment units metres; camera coordinates +X right +Y down +Z forward\n";
  h += "element vertex " + format_u64_decimal(point_count) + "\n";
  h += "property float x\nproperty float y\nproperty float z\nend_header\n";
  return h;
}

// Example: "/out/cloud.ply" gives "/out/cloud.ply.part", while "/out/" has no file name and gives
// "/out/part".
fs::path ply_partial_path(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty()) return destination.parent_path() / "part";
  return destination.parent_path() / (name.string() + ".part");
}

// Both paths are checked first, so an existing file is reported as OutputExists before anything is
// created. The exclusive create and the no-replace rename still catch a file that appears in
// between.
base::Status<PointCloudError> write_ply_file(const fs::path& destination, const LivePointCloud& cloud) {
  if (base::anything_at(destination)) return PointCloudError{Kind::OutputExists, destination.string()};
  const fs::path partial = ply_partial_path(destination);
  if (base::anything_at(partial)) return PointCloudError{Kind::OutputExists, partial.string()};

  const std::string header = format_ply_header(cloud.frame_set_id, cloud.points.size());
  auto file = base::NewFile::create(partial);
  if (!file) return PointCloudError{Kind::Io, file.error().text()};
  // Each step runs only when the one before it succeeded, so written holds the first failure.
  auto written = file->write_all(header.data(), header.size());
  if (written) written = file->write_all(cloud.points.data(), cloud.points.size() * sizeof(Point));
  if (written) written = file->sync_and_close();
  if (written) written = base::rename_no_replace(partial, destination);
  if (!written) {
    // discard removes the partial file on any failure. An EEXIST from any step is reported as
    // OutputExists for the destination, not as Io.
    file->discard();
    if (written.error().code == EEXIST) return PointCloudError{Kind::OutputExists, destination.string()};
    return PointCloudError{Kind::Io, written.error().text()};
  }
  return base::Done{};
}

// Builds the cloud from the named frame set, then writes it. The reported count is the number of
// points left after clipping.
base::Result<ExportResult, core::CommandError> export_point_cloud_task_body(LiveSessionSlot& slot,
                                                                            PointCloudFilterCache& cache,
                                                                            const ExportPointCloudRequest& request) {
  const PointCloudRequest& r = request.cloud;
  auto cloud = build_live_point_cloud(slot, cache, r.session_id, r.frame_set_id, r.decimation, r.minimum_depth_mm,
                                      r.maximum_depth_mm, r.or_newer);
  if (!cloud) return live_session::map_live_session_error(cloud.error());
  const LivePointCloud& points = cloud.value();
  auto written = write_ply_file(request.path, points);
  if (!written) return live_session::to_command_error(written.error());
  return ExportResult{request.path, format_u64_decimal(points.frame_set_id), points.points.size()};
}

}  // namespace orx::point_cloud
