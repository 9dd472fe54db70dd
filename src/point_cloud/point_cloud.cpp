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

template <class T>
void put_le(std::vector<uint8_t>& out, T value) {
  static_assert(std::endian::native == std::endian::little, "payloads are written in host order");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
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

CloudResult<LivePointCloud> compute_frame_set_points(uint64_t frame_set_id, const live_session::LiveFrameMember& depth,
                                                     const live_session::DepthIntrinsics& intrinsics,
                                                     uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                     orx_point_cloud_filter* filter) {
  if (decimation != 1 && decimation != 2 && decimation != 4 && decimation != 8)
    return PointCloudError{Kind::InvalidDecimation, {}};
  if (maximum_mm != 0 && maximum_mm < minimum_mm) return PointCloudError{Kind::InvalidClipRange, {}};
  const uint64_t width = depth.width, height = depth.height, stride = depth.stride_bytes;
  if (width != intrinsics.width || height != intrinsics.height || stride < 2 * width ||
      depth.bytes.size() != height * stride)
    return PointCloudError{Kind::PayloadMismatch, {}};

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
  const float nan = std::numeric_limits<float>::quiet_NaN();
  LivePointCloud cloud;
  cloud.points.assign(count, Point{nan, nan, nan});
  const orx_status status = orx_point_cloud_filter_apply(filter, samples, count, &record,
                                                         reinterpret_cast<float*>(cloud.points.data()), count);
  if (status != ORX_STATUS_OK) return PointCloudError{Kind::Sdk, library_text(status)};
  clip_points(cloud.points, minimum_mm, maximum_mm);
  cloud.frame_set_id = frame_set_id;
  cloud.decimation = decimation;
  return cloud;
}

LiveResult<LivePointCloud> build_live_point_cloud(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                                  std::string_view session_id, std::string_view frame_set_id,
                                                  uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm) {
  auto found = live_session::live_session_for_id(slot, session_id);
  if (auto* e = std::get_if<LiveSessionError>(&found)) return *e;
  live_session::LiveSession& session = *std::get<std::shared_ptr<live_session::LiveSession>>(found);
  if (!session.depth_intrinsics.present) return live_session::live_error(LiveErrorKind::PointCloudUnavailable);

  live_session::SharedFrameSet set;
  {
    auto latest = session.latest_frame_set->lock_unless_poisoned();
    if (!latest) return live_session::live_error(LiveErrorKind::StateLockFailed);
    set = (*latest)->frame_set;
  }
  if (!set || format_u64_decimal(set->frame_set_id) != frame_set_id)
    return live_session::live_error(LiveErrorKind::FrameSetReplaced);
  const live_session::LiveFrameMember* depth = nullptr;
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
    **entry = {session.id(), std::get<std::shared_ptr<orx_point_cloud_filter>>(std::move(made)), decimation};
  }
  auto cloud = compute_frame_set_points(set->frame_set_id, *depth, session.depth_intrinsics, decimation, minimum_mm,
                                        maximum_mm, (*entry)->filter.get());
  if (auto* e = std::get_if<PointCloudError>(&cloud)) return as_live(std::move(*e));
  return std::get<LivePointCloud>(std::move(cloud));
}

CloudResult<std::vector<uint8_t>> encode_point_cloud_payload(const LivePointCloud& cloud) {
  if (cloud.points.size() > std::numeric_limits<uint32_t>::max()) return PointCloudError{Kind::Overflow, {}};
  uint32_t finite = 0;
  for (const Point& p : cloud.points) finite += finite_point(p) ? 1 : 0;
  const uint32_t n = static_cast<uint32_t>(cloud.points.size());
  std::vector<uint8_t> out;
  out.reserve(kPayloadHeaderBytes + 12 * std::size_t{n});
  out.insert(out.end(), {'O', 'R', 'X', 'P'});
  put_le<uint16_t>(out, 1);
  put_le<uint16_t>(out, kPayloadHeaderBytes);
  put_le<uint64_t>(out, cloud.frame_set_id);
  put_le<uint32_t>(out, n);
  put_le<uint32_t>(out, finite);
  put_le<uint32_t>(out, cloud.decimation);
  put_le<uint32_t>(out, 12);
  const auto* bytes = reinterpret_cast<const uint8_t*>(cloud.points.data());
  out.insert(out.end(), bytes, bytes + 12 * std::size_t{n});
  return out;
}

BytesOrError point_cloud_task_body(LiveSessionSlot& slot, PointCloudFilterCache& cache,
                                   const PointCloudRequest& request) {
  auto cloud = build_live_point_cloud(slot, cache, request.session_id, request.frame_set_id, request.decimation,
                                      request.minimum_depth_mm, request.maximum_depth_mm);
  if (auto* e = std::get_if<LiveSessionError>(&cloud)) return live_session::map_live_session_error(*e);
  auto payload = encode_point_cloud_payload(std::get<LivePointCloud>(cloud));
  if (auto* e = std::get_if<PointCloudError>(&payload)) return live_session::to_command_error(*e);
  return std::get<std::vector<uint8_t>>(std::move(payload));
}

live_session::PointCloudBuilder frame_uri_point_cloud_builder(std::shared_ptr<PointCloudFilterCache> cache) {
  return [cache](LiveSessionSlot& slot, std::string_view session_id, std::string_view frame_set_id, uint32_t decimation,
                 uint32_t minimum_mm, uint32_t maximum_mm) -> BytesOrError {
    return point_cloud_task_body(
        slot, *cache, {std::string(session_id), std::string(frame_set_id), decimation, minimum_mm, maximum_mm});
  };
}

}  // namespace orx::point_cloud