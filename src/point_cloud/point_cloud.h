// Live point clouds: the points of the latest frame set's depth member built with a cached library
// filter, clipped to a depth range, and the "ORXP" payload the front end decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "base/shared_bytes.h"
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
using CloudResult = base::Result<T, PointCloudError>;

// Decimal text without sign or leading zeros ("0" for 0).
std::string format_u64_decimal(uint64_t value);

// A library filter (invalid points NaN, 1 mm per count) or the library's error text.
base::Result<std::shared_ptr<orx_point_cloud_filter>, std::string> new_point_cloud_filter(uint32_t decimation);

// Checks the request against the member, runs the filter and keeps the finite points in range.
CloudResult<LivePointCloud> compute_frame_set_points(uint64_t frame_set_id, const live_session::StreamFrameData& depth,
                                                     const live_session::DepthIntrinsics& intrinsics,
                                                     uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                     orx_point_cloud_filter* filter);

// The same into `points`, whose memory is reused: a caller that keeps the vector computes cloud after
// cloud without allocating (or faulting in) fresh memory.
std::optional<PointCloudError> compute_frame_set_points_into(const live_session::StreamFrameData& depth,
                                                             const live_session::DepthIntrinsics& intrinsics,
                                                             uint32_t decimation, uint32_t minimum_mm,
                                                             uint32_t maximum_mm, orx_point_cloud_filter* filter,
                                                             std::vector<Point>& points);

// Keeps, in order, the points with finite z inside [minimum, maximum] (0: no bound on that side).
void clip_points(std::vector<Point>& points, uint32_t minimum_mm, uint32_t maximum_mm);

// Payload buffers that come back when the last holder of the bytes lets go (the response has been
// sent), so serving a cloud writes into memory already in use instead of fresh pages. Keeps a few.
class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
 public:
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    std::size_t capacity = 0;
  };
  // A buffer of at least `size` bytes (contents undefined), back in the pool once the last copy of
  // the returned pointer is gone.
  std::shared_ptr<Buffer> take(std::size_t size);
  // Buffers waiting to be taken again.
  std::size_t kept() const;

 private:
  void give_back(Buffer* buffer);
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Buffer>> free_;
};

// The served cloud's filter split into horizontal bands: each band is a crop of the frame with a
// library filter of its own (its rays built once, like the whole frame's), so the band's points are
// still in cache when the points in range are moved into the payload. The bands hold only the rows
// the decimation keeps. They are used only where they give the whole frame's points bit for bit: the
// crop's centre must be exact and a probe frame must come out the same both ways.
struct FilterBands {
  struct Band {
    uint32_t first_row = 0, rows = 0;
    orx_intrinsics intrinsics{};
    std::shared_ptr<orx_point_cloud_filter> filter;
  };
  orx_intrinsics intrinsics{};  // the frame's, as the bands were made for it (width 0: not made yet)
  uint32_t decimation = 0, rows_per_band = 0;
  bool usable = false;
  std::vector<Band> bands;
  std::vector<Point> scratch;  // one band's points
};

// The library filter of the newest session's clouds, kept from request to request: another session
// or another decimation makes a new one. Requests take turns on it.
struct PointCloudFilterCache {
  struct Entry {
    uint64_t session_id = 0;
    std::shared_ptr<orx_point_cloud_filter> filter;
    uint32_t decimation = 0;
    std::vector<Point> points;  // the last built cloud's points, memory kept for the next
    FilterBands bands;          // the served clouds' filter, kept with the whole-frame one
  };
  base::Guarded<Entry> entry;
  std::shared_ptr<PayloadPool> payloads = std::make_shared<PayloadPool>();
};

// The cloud of the session's latest frame set when its id text is `frame_set_id` (with `or_newer`, when
// it is that one or newer).
LiveResult<LivePointCloud> build_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                  std::string_view session_id, std::string_view frame_set_id,
                                                  uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                  bool or_newer = false);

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
  // The latest frame set instead, as long as it is the named one or newer.
  bool or_newer = false;
};

using live_session::BytesOrError;
// The blocking work of `get_live_point_cloud`: payload bytes or the finished command error.
BytesOrError point_cloud_task_body(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                   const PointCloudRequest& request);

// One served cloud: the request checked as compute_frame_set_points_into checks it, the filter run
// band by band (`bands`, remade when the frame's geometry or the decimation changes) and each band's
// points in range moved into a payload buffer of `pool` while they are still in cache: the same bytes
// as encode_point_cloud_payload of the computed cloud. Where bands cannot give the same points (or the
// rows are not packed 16-bit samples) the whole-frame `filter` runs straight into the buffer and the
// points are moved forward over its output. Nothing is allocated once the pool holds a buffer of this
// size and the bands are made.
CloudResult<base::SharedBytes> serve_frame_set_points(uint64_t frame_set_id, const live_session::StreamFrameData& depth,
                                                      const live_session::DepthIntrinsics& intrinsics,
                                                      uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                      orx_point_cloud_filter* filter, FilterBands& bands,
                                                      PayloadPool& pool);

// The payload of the session's latest frame set when its id text is `frame_set_id`, served with the
// cache's filter and pool: the scheme's way, without fresh memory.
live_session::SharedBytesOrError serve_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                        const PointCloudRequest& request);

// The builder the `orxframe` scheme's point-cloud route takes (see live_session::LiveFrameUriSource).
live_session::PointCloudBuilder frame_uri_point_cloud_builder(std::shared_ptr<PointCloudFilterCache> cache);

}  // namespace orx::point_cloud