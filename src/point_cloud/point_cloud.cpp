// Live point clouds and their payload. The builder shares the latest frame set (its bytes are never
// copied, and the acquisition thread is never held up) and runs the cached filter under the cache's
// lock, so point-cloud requests take turns.
#include "point_cloud/point_cloud.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace orx::point_cloud {
namespace {

using live_session::LiveErrorKind;
using live_session::LiveSessionError;
using Kind = PointCloudError::Kind;

LiveSessionError as_live(PointCloudError e) {
  LiveSessionError out{LiveErrorKind::PointCloud, {}, std::nullopt};
  out.point_cloud = std::move(e);
  return out;
}

std::string library_text(orx_status status) {
  const char* text = orx_get_last_error();
  if (text && *text) return text;
  return "SDK status " + std::to_string(static_cast<int>(status));
}

bool finite_point(const Point& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

}  // namespace

std::string format_u64_decimal(uint64_t value) {
  return std::to_string(value);
}

std::variant<std::shared_ptr<orx_point_cloud_filter>, std::string> new_point_cloud_filter(uint32_t decimation) {
  orx_point_cloud_filter_config config{ORX_POINT_CLOUD_FILTER_CONFIG_SIZE, ORX_ABI_VERSION, decimation, 0, 1.0f};
  orx_point_cloud_filter* raw = nullptr;
  const orx_status status = orx_point_cloud_filter_create(&config, &raw);
  if (status != ORX_STATUS_OK) {
    orx_point_cloud_filter_destroy(raw);
    return library_text(status);
  }
  if (!raw) return std::string("SDK returned a null point-cloud filter");
  return std::shared_ptr<orx_point_cloud_filter>(raw, orx_point_cloud_filter_destroy);
}

void clip_points(std::vector<Point>& points, uint32_t minimum_mm, uint32_t maximum_mm) {
  const float lo = static_cast<float>(minimum_mm) / 1000.0f;
  const float hi = static_cast<float>(maximum_mm) / 1000.0f;
  std::size_t kept = 0;
  for (const Point& p : points) {
    if (!std::isfinite(p.z)) continue;
    if (minimum_mm != 0 && !(p.z >= lo)) continue;
    if (maximum_mm != 0 && !(p.z <= hi)) continue;
    points[kept++] = p;
  }
  points.resize(kept);
}

namespace {

// The request's own checks, in the order their errors are answered.
std::optional<PointCloudError> check_cloud_request(const live_session::StreamFrameData& depth,
                                                   const live_session::DepthIntrinsics& intrinsics, uint32_t decimation,
                                                   uint32_t minimum_mm, uint32_t maximum_mm) {
  if (decimation != 1 && decimation != 2 && decimation != 4 && decimation != 8)
    return PointCloudError{Kind::InvalidDecimation, {}};
  if (maximum_mm != 0 && maximum_mm < minimum_mm) return PointCloudError{Kind::InvalidClipRange, {}};
  const uint64_t width = depth.width, height = depth.height, stride = depth.stride_bytes;
  if (width != intrinsics.width || height != intrinsics.height || stride < 2 * width ||
      depth.bytes.size() != height * stride)
    return PointCloudError{Kind::PayloadMismatch, {}};
  return std::nullopt;
}

// Runs the filter over a checked member: one point per pixel into `out` (width x height of them,
// 12 bytes each), invalid and decimated-away pixels NaN.
std::optional<PointCloudError> apply_filter(const live_session::StreamFrameData& depth,
                                            const live_session::DepthIntrinsics& intrinsics,
                                            orx_point_cloud_filter* filter, void* out) {
  const uint64_t width = depth.width, height = depth.height, stride = depth.stride_bytes;
  const uint64_t count = width * height;
  std::vector<uint16_t> packed;
  const uint16_t* samples = nullptr;
  const auto address = reinterpret_cast<uintptr_t>(depth.bytes.data());
  if (stride == 2 * width && address % 2 == 0 && depth.bytes.size() % 2 == 0) {
    samples = reinterpret_cast<const uint16_t*>(depth.bytes.data());
  } else {
    packed.resize(count);
    for (uint64_t row = 0; row < height; ++row)
      std::memcpy(packed.data() + row * width, depth.bytes.data() + row * stride, 2 * width);
    samples = packed.data();
  }
  const orx_intrinsics record{ORX_INTRINSICS_SIZE, ORX_ABI_VERSION, intrinsics.width, intrinsics.height,
                              intrinsics.fx,       intrinsics.fy,   intrinsics.cx,    intrinsics.cy};
  const orx_status status =
      orx_point_cloud_filter_apply(filter, samples, count, &record, static_cast<float*>(out), count);
  if (status != ORX_STATUS_OK) return PointCloudError{Kind::Sdk, library_text(status)};
  return std::nullopt;
}

}  // namespace

std::optional<PointCloudError> compute_frame_set_points_into(const live_session::StreamFrameData& depth,
                                                             const live_session::DepthIntrinsics& intrinsics,
                                                             uint32_t decimation, uint32_t minimum_mm,
                                                             uint32_t maximum_mm, orx_point_cloud_filter* filter,
                                                             std::vector<Point>& points) {
  if (auto e = check_cloud_request(depth, intrinsics, decimation, minimum_mm, maximum_mm)) return e;
  points.resize(uint64_t{depth.width} * depth.height);  // the filter writes every point
  if (auto e = apply_filter(depth, intrinsics, filter, points.data())) return e;
  clip_points(points, minimum_mm, maximum_mm);
  return std::nullopt;
}

CloudResult<LivePointCloud> compute_frame_set_points(uint64_t frame_set_id, const live_session::StreamFrameData& depth,
                                                     const live_session::DepthIntrinsics& intrinsics,
                                                     uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                     orx_point_cloud_filter* filter) {
  LivePointCloud cloud;
  if (auto e =
          compute_frame_set_points_into(depth, intrinsics, decimation, minimum_mm, maximum_mm, filter, cloud.points))
    return std::move(*e);
  cloud.frame_set_id = frame_set_id;
  cloud.decimation = decimation;
  return cloud;
}

namespace {

// Finds the frame set, its depth member and the cache's filter for the request, and hands them (with
// the frame set's id) to `use` while the cache's lock is still held.
template <class Use>
std::optional<LiveSessionError> with_live_points(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                 std::string_view session_id, std::string_view frame_set_id,
                                                 uint32_t decimation, Use use) {
  auto found = live_session::live_session_for_id(slot, session_id);
  if (!found) return found.error();
  live_session::LiveSession& session = *found.value();
  if (!session.depth_intrinsics.present) return live_session::live_error(LiveErrorKind::PointCloudUnavailable);

  auto named = session.frame_set(frame_set_id);
  if (!named) return named.error();
  const live_session::SharedFrameSet set = std::move(named.value());
  const live_session::StreamFrameData* depth = nullptr;
  for (const auto& m : set->members)
    if (m.stream_id == live_session::kStreamDepth && m.format_id == live_session::kFormatDepth16) {
      depth = &m;
      break;
    }
  if (!depth) return live_session::live_error(LiveErrorKind::PointCloudUnavailable);

  auto entry = cache.entry.lock_unless_poisoned();
  if (!entry) return live_session::live_error(LiveErrorKind::StateLockFailed);
  if (!(*entry)->filter || (*entry)->session_id != session.id() || (*entry)->decimation != decimation) {
    auto made = new_point_cloud_filter(decimation);
    if (auto* text = std::get_if<std::string>(&made)) return as_live(PointCloudError{Kind::Sdk, *text});
    (*entry)->session_id = session.id();
    (*entry)->filter = std::get<std::shared_ptr<orx_point_cloud_filter>>(std::move(made));
    (*entry)->decimation = decimation;
  }
  if (auto e = use(**entry, *depth, session.depth_intrinsics, set->frame_set_id)) return as_live(std::move(*e));
  return std::nullopt;
}

std::size_t payload_size(std::size_t points) {
  return kPayloadHeaderBytes + 12 * points;
}

void write_payload_header(uint8_t* out, uint32_t n, uint32_t finite, uint64_t frame_set_id, uint32_t decimation) {
  static_assert(std::endian::native == std::endian::little, "payloads are written in host order");
  const uint16_t version = 1, header = kPayloadHeaderBytes;
  const uint32_t stride = 12;
  std::memcpy(out, "ORXP", 4);
  std::memcpy(out + 4, &version, 2);
  std::memcpy(out + 6, &header, 2);
  std::memcpy(out + 8, &frame_set_id, 8);
  std::memcpy(out + 16, &n, 4);
  std::memcpy(out + 20, &finite, 4);
  std::memcpy(out + 24, &decimation, 4);
  std::memcpy(out + 28, &stride, 4);
}

// Writes the header and the points into `out` (payload_size bytes).
void write_payload(uint8_t* out, const std::vector<Point>& points, uint64_t frame_set_id, uint32_t decimation) {
  uint32_t finite = 0;
  for (const Point& p : points) finite += finite_point(p) ? 1 : 0;
  const uint32_t n = static_cast<uint32_t>(points.size());
  write_payload_header(out, n, finite, frame_set_id, decimation);
  if (n != 0) std::memcpy(out + kPayloadHeaderBytes, points.data(), 12 * std::size_t{n});
}

}  // namespace

LiveResult<LivePointCloud> build_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                  std::string_view session_id, std::string_view frame_set_id,
                                                  uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm) {
  LivePointCloud cloud;
  auto failed = with_live_points(
      slot, cache, session_id, frame_set_id, decimation,
      [&](PointCloudFilterCache::Entry& entry, const live_session::StreamFrameData& depth,
          const live_session::DepthIntrinsics& intrinsics, uint64_t id) -> std::optional<PointCloudError> {
        if (auto e = compute_frame_set_points_into(depth, intrinsics, decimation, minimum_mm, maximum_mm,
                                                   entry.filter.get(), entry.points))
          return e;
        cloud.points = entry.points;
        cloud.frame_set_id = id;
        cloud.decimation = decimation;
        return std::nullopt;
      });
  if (failed) return std::move(*failed);
  return cloud;
}

CloudResult<std::vector<uint8_t>> encode_point_cloud_payload(const LivePointCloud& cloud) {
  if (cloud.points.size() > std::numeric_limits<uint32_t>::max()) return PointCloudError{Kind::Overflow, {}};
  std::vector<uint8_t> out(payload_size(cloud.points.size()));
  write_payload(out.data(), cloud.points, cloud.frame_set_id, cloud.decimation);
  return out;
}

std::shared_ptr<PayloadPool::Buffer> PayloadPool::take(std::size_t size) {
  std::unique_ptr<Buffer> buffer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if ((*it)->capacity >= size) {
        buffer = std::move(*it);
        free_.erase(it);
        break;
      }
  }
  if (!buffer) buffer = std::make_unique<Buffer>(Buffer{std::make_unique_for_overwrite<uint8_t[]>(size), size});
  std::weak_ptr<PayloadPool> pool = weak_from_this();
  return std::shared_ptr<Buffer>(buffer.release(), [pool](Buffer* b) {
    if (auto owner = pool.lock())
      owner->give_back(b);
    else
      delete b;
  });
}

void PayloadPool::give_back(Buffer* buffer) {
  std::unique_ptr<Buffer> owned(buffer);
  constexpr std::size_t kKeep = 4;  // one per request in flight is plenty: clouds are served one at a time
  std::lock_guard<std::mutex> hold(mutex_);
  if (free_.size() < kKeep) free_.push_back(std::move(owned));
}

std::size_t PayloadPool::kept() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return free_.size();
}

CloudResult<base::SharedBytes> serve_frame_set_points(uint64_t frame_set_id, const live_session::StreamFrameData& depth,
                                                      const live_session::DepthIntrinsics& intrinsics,
                                                      uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                      orx_point_cloud_filter* filter, PayloadPool& pool) {
  if (auto e = check_cloud_request(depth, intrinsics, decimation, minimum_mm, maximum_mm)) return std::move(*e);
  const uint64_t width = depth.width, height = depth.height;
  // The filter writes its point per pixel where the payload's points go, and the points in range are
  // then moved forward over it: the bytes are streamed once, with no second buffer to fill.
  auto buffer = pool.take(payload_size(width * height));
  uint8_t* const data = buffer->data.get();
  uint8_t* const points = data + kPayloadHeaderBytes;
  if (auto e = apply_filter(depth, intrinsics, filter, points)) return std::move(*e);

  // Only the pixels on the decimation grid can hold a point: the filter gives every other pixel the
  // invalid point, which the clip would drop anyway. The clip's test goes without branches: NaN and
  // infinite depths fail one of the two comparisons, as they fail its finiteness test. Every grid
  // point is stored at the cursor and only a kept one moves it; the cursor never passes the point
  // being read.
  const float lo = minimum_mm != 0 ? static_cast<float>(minimum_mm) / 1000.0f : std::numeric_limits<float>::lowest();
  const float hi = maximum_mm != 0 ? static_cast<float>(maximum_mm) / 1000.0f : std::numeric_limits<float>::max();
  float* const xyz = reinterpret_cast<float*>(points);
  uint64_t kept = 0, finite = 0;
  for (uint64_t v = 0; v < height; v += decimation) {
    const float* row = xyz + 3 * v * width;
    for (uint64_t u = 0; u < width; u += decimation) {
      const float x = row[3 * u], y = row[3 * u + 1], z = row[3 * u + 2];
      const bool keep = (z >= lo) & (z <= hi);
      float* to = xyz + 3 * kept;
      to[0] = x;
      to[1] = y;
      to[2] = z;
      kept += keep;
      finite += keep & (x - x == 0.0f) & (y - y == 0.0f);  // x - x is NaN for NaN and infinity
    }
  }
  if (kept > std::numeric_limits<uint32_t>::max()) return PointCloudError{Kind::Overflow, {}};
  write_payload_header(data, static_cast<uint32_t>(kept), static_cast<uint32_t>(finite), frame_set_id, decimation);
  return base::SharedBytes(std::move(buffer), data, payload_size(kept));
}

live_session::SharedBytesOrError serve_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                        const PointCloudRequest& request) {
  std::optional<base::SharedBytes> payload;
  auto failed = with_live_points(
      slot, cache, request.session_id, request.frame_set_id, request.decimation,
      [&](PointCloudFilterCache::Entry& entry, const live_session::StreamFrameData& depth,
          const live_session::DepthIntrinsics& intrinsics, uint64_t id) -> std::optional<PointCloudError> {
        auto served = serve_frame_set_points(id, depth, intrinsics, request.decimation, request.minimum_depth_mm,
                                             request.maximum_depth_mm, entry.filter.get(), *cache.payloads);
        if (!served) return std::move(served.error());
        payload = std::move(served.value());
        return std::nullopt;
      });
  if (failed) return live_session::map_live_session_error(*failed);
  return std::move(*payload);
}

BytesOrError point_cloud_task_body(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                   const PointCloudRequest& request) {
  auto cloud = build_live_point_cloud(slot, cache, request.session_id, request.frame_set_id, request.decimation,
                                      request.minimum_depth_mm, request.maximum_depth_mm);
  if (!cloud) return live_session::map_live_session_error(cloud.error());
  auto payload = encode_point_cloud_payload(cloud.value());
  if (!payload) return live_session::to_command_error(payload.error());
  return std::move(payload.value());
}

live_session::PointCloudBuilder frame_uri_point_cloud_builder(std::shared_ptr<PointCloudFilterCache> cache) {
  return [cache](LiveSessionSlot& slot, std::string_view session_id, std::string_view frame_set_id, uint32_t decimation,
                 uint32_t minimum_mm, uint32_t maximum_mm) -> live_session::SharedBytesOrError {
    return serve_live_point_cloud(
        slot, *cache, {std::string(session_id), std::string(frame_set_id), decimation, minimum_mm, maximum_mm});
  };
}

}  // namespace orx::point_cloud