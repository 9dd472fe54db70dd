// Live point clouds: the points of the latest frame set's depth member built with a cached library
// filter, clipped to a depth range, and the "ORXP" payload the front end decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "live_session/live_commands.h"
#include "live_session/live_session.h"

namespace orx::point_cloud {

using live_session::LiveResult;
using live_session::LiveSessionSlot;
using live_session::PointCloudError;

struct Point {
  float x, y, z;
};
static_assert(sizeof(Point) == 12);

struct LivePointCloud {
  std::vector<Point> points;  // metres, camera frame: +X right, +Y down, +Z forward
  uint64_t frame_set_id = 0;
  uint32_t decimation = 0;
};

template <class T>
using CloudResult = std::variant<T, PointCloudError>;

// Decimal text without sign or leading zeros ("0" for 0).
std::string format_u64_decimal(uint64_t value);

// A library filter (invalid points NaN, 1 mm per count) or the library's error text.
std::variant<std::shared_ptr<orx_point_cloud_filter>, std::string> new_point_cloud_filter(uint32_t decimation);

// Checks the request against the member, runs the filter and keeps the finite points in range.
CloudResult<LivePointCloud> compute_frame_set_points(uint64_t frame_set_id, const live_session::LiveFrameMember& depth,
                                                     const live_session::DepthIntrinsics& intrinsics,
                                                     uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                     orx_point_cloud_filter* filter);

// Keeps, in order, the points with finite z inside [minimum, maximum] (0: no bound on that side).
void clip_points(std::vector<Point>& points, uint32_t minimum_mm, uint32_t maximum_mm);

// The library filter of the newest session's clouds, kept from request to request: another session
// or another decimation makes a new one. Requests take turns on it.
struct PointCloudFilterCache {
  struct Entry {
    uint64_t session_id = 0;
    std::shared_ptr<orx_point_cloud_filter> filter;
    uint32_t decimation = 0;
  };
  base::Guarded<Entry> entry;
};

// The cloud of the session's latest frame set when its id text is `frame_set_id`.
LiveResult<LivePointCloud> build_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                  std::string_view session_id, std::string_view frame_set_id,
                                                  uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm);

// 32-byte header ("ORXP", version 1, header size, frame-set id, count, finite count, decimation,
// bytes per point) followed by the points, little-endian.
inline constexpr std::size_t kPayloadHeaderBytes = 32;
CloudResult<std::vector<uint8_t>> encode_point_cloud_payload(const LivePointCloud& cloud);

struct PointCloudRequest {
  std::string session_id;
  std::string frame_set_id;
  uint32_t decimation = 0;
  uint32_t minimum_depth_mm = 0;
  uint32_t maximum_depth_mm = 0;
};

using live_session::BytesOrError;
// The blocking work of `get_live_point_cloud`: payload bytes or the finished command error.
BytesOrError point_cloud_task_body(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                   const PointCloudRequest& request);

// The builder the `orxframe` scheme's point-cloud route takes (see live_session::LiveFrameUriSource).
live_session::PointCloudBuilder frame_uri_point_cloud_builder(std::shared_ptr<PointCloudFilterCache> cache);

}  // namespace orx::point_cloud