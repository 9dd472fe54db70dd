// Live point clouds and their payload. The builder shares the latest frame set (its bytes are never
// copied, and the acquisition thread is never held up) and runs the cached filter under the cache's
// lock, so point-cloud requests take turns.
#include "point_cloud/point_cloud.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

base::Result<std::shared_ptr<orx_point_cloud_filter>, std::string> new_point_cloud_filter(uint32_t decimation) {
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

orx_intrinsics library_intrinsics(const live_session::DepthIntrinsics& k) {
  return {ORX_INTRINSICS_SIZE, ORX_ABI_VERSION, k.width, k.height, k.fx, k.fy, k.cx, k.cy};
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
  const orx_intrinsics record = library_intrinsics(intrinsics);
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
                                                 bool or_newer, uint32_t decimation, Use use) {
  auto found = live_session::live_session_for_id(slot, session_id);
  if (!found) return found.error();
  live_session::LiveSession& session = *found.value();
  if (!session.depth_intrinsics.present) return live_session::live_error(LiveErrorKind::PointCloudUnavailable);

  auto named = or_newer ? session.frame_set_or_newer(frame_set_id) : session.frame_set(frame_set_id);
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
    if (!made) return as_live(PointCloudError{Kind::Sdk, made.error()});
    (*entry)->session_id = session.id();
    (*entry)->filter = std::move(made.value());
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
                                                  uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                  bool or_newer) {
  LivePointCloud cloud;
  auto failed = with_live_points(
      slot, cache, session_id, frame_set_id, or_newer, decimation,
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

namespace {

// How many of the `n` points at `p` (all with a finite depth) have finite x and y: x - x is NaN for
// NaN and infinity.
std::size_t count_finite_xy(const float* p, std::size_t n) {
  std::size_t finite = 0;
  for (std::size_t i = 0; i < n; ++i) finite += (p[3 * i] - p[3 * i] == 0.0f) & (p[3 * i + 1] - p[3 * i + 1] == 0.0f);
  return finite;
}

struct Kept {
  std::size_t points = 0, finite = 0;
};

// Writes the points of `src` (n of them, packed) whose depth lies in [lo, hi] in order from `dst`,
// counting those with finite x and y as well. NaN and infinite depths fail one of the two
// comparisons, as they fail the clip's finiteness test. `dst` may be `src` itself: a kept point only
// moves forward. Every point is stored at the cursor and only a kept one moves it, so up to one point
// past the last kept one is written.
Kept keep_packed(const float* src, std::size_t n, float* dst, float lo, float hi) {
  std::size_t kept = 0, finite = 0, i = 0;
  bool blocks_finite = true;  // every coordinate of the blocks stored whole is finite
#if defined(__SSE2__)
  // Four points are three vectors; their depths gathered into one give a mask, and a block that keeps
  // all four (most of a valid frame) is stored as it was read. v - v is +0 (no bits set) for a finite
  // v and NaN otherwise, so or'ing those differences tells whether such blocks were all finite
  // without a test per point.
  const __m128 low = _mm_set1_ps(lo), high = _mm_set1_ps(hi);
  __m128 not_finite = _mm_setzero_ps();
  for (; i + 4 <= n; i += 4) {
    const float* p = src + 3 * i;
    const __m128 a = _mm_loadu_ps(p), b = _mm_loadu_ps(p + 4), c = _mm_loadu_ps(p + 8);
    const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));  // z0 z0 z1 z1
    const __m128 cc = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));  // z2 z2 z3 z3
    const __m128 z = _mm_shuffle_ps(ab, cc, _MM_SHUFFLE(2, 0, 2, 0));
    const int mask = _mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(z, low), _mm_cmple_ps(z, high)));
    float* to = dst + 3 * kept;
    if (mask == 0xF) {
      _mm_storeu_ps(to, a);
      _mm_storeu_ps(to + 4, b);
      _mm_storeu_ps(to + 8, c);
      not_finite = _mm_or_ps(not_finite, _mm_or_ps(_mm_sub_ps(a, a), _mm_or_ps(_mm_sub_ps(b, b), _mm_sub_ps(c, c))));
      kept += 4;
      finite += 4;
      continue;
    }
    for (int j = 0; j < 4; ++j) {
      const float x = p[3 * j], y = p[3 * j + 1], zj = p[3 * j + 2];
      to = dst + 3 * kept;
      to[0] = x;
      to[1] = y;
      to[2] = zj;
      const std::size_t keep = (mask >> j) & 1;
      kept += keep;
      finite += keep & (x - x == 0.0f) & (y - y == 0.0f);
    }
  }
  blocks_finite = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_castps_si128(not_finite), _mm_setzero_si128())) == 0xFFFF;
#endif
  for (; i < n; ++i) {
    const float x = src[3 * i], y = src[3 * i + 1], z = src[3 * i + 2];
    float* to = dst + 3 * kept;
    to[0] = x;
    to[1] = y;
    to[2] = z;
    const std::size_t keep = (z >= lo) & (z <= hi);
    kept += keep;
    finite += keep & (x - x == 0.0f) & (y - y == 0.0f);
  }
  // A block stored whole with a coordinate that is not finite (a ray beyond float range) was counted
  // as finite: count again, point by point.
  if (!blocks_finite) finite = count_finite_xy(dst, kept);
  return {kept, finite};
}

// The same for points 0, step, 2 * step, ... below n of `src`. Every step-th point is first copied
// into a small packed block that stays in cache, so the kept ones are picked four at a time. In place
// the block's writes stay behind the points not yet read: a step of 2 or more takes at most half of
// the points it passes.
Kept keep_in_range(const float* src, std::size_t n, std::size_t step, float* dst, float lo, float hi) {
  if (step == 1) return keep_packed(src, n, dst, lo, hi);
  constexpr std::size_t kBlock = 128;
  float block[3 * kBlock];
  Kept total;
  for (std::size_t i = 0; i < n;) {
    std::size_t m = 0;
    for (; m < kBlock && i < n; ++m, i += step) std::memcpy(block + 3 * m, src + 3 * i, 12);
    const Kept part = keep_packed(block, m, dst + 3 * total.points, lo, hi);
    total.points += part.points;
    total.finite += part.finite;
  }
  return total;
}

// cy - row without rounding: a crop's rows then see the very differences v - cy the whole frame sees.
bool exact_crop_centre(float cy, uint32_t row) {
  // Two-sum: the rounding error of a + b, computed exactly.
  if (row >= (1u << 24)) return false;  // not every such row is a float
  const float a = cy, b = -static_cast<float>(row);
  const float s = a + b;
  const float bb = s - a;
  const float error = (a - (s - bb)) + (b - bb);
  return error == 0.0f;
}

// Makes the bands for this frame and decimation unless they were made for them already, and says
// whether they can serve it. A probe frame with a valid depth at every pixel goes through the
// whole-frame `filter` into `whole` (room for one point per pixel) and through the bands, and only
// the same bits both ways make them usable.
bool prepare_bands(FilterBands& bands, const live_session::StreamFrameData& depth,
                   const live_session::DepthIntrinsics& intrinsics, uint32_t decimation, orx_point_cloud_filter* filter,
                   float* whole) {
  const uint32_t width = depth.width, height = depth.height;
  const auto address = reinterpret_cast<uintptr_t>(depth.bytes.data());
  if (address % 2 != 0 || depth.stride_bytes % 2 != 0) return false;
  // A band of packed rows at decimation 1 about fills the first-level cache; otherwise one kept row.
  constexpr uint64_t kBandBytes = 32 * 1024;
  const uint32_t rows = decimation == 1 && depth.stride_bytes == 2 * width
                            ? static_cast<uint32_t>(std::max<uint64_t>(1, kBandBytes / (12 * uint64_t{width})))
                            : 1;
  const orx_intrinsics record = library_intrinsics(intrinsics);
  if (std::memcmp(&bands.intrinsics, &record, sizeof record) == 0 && bands.decimation == decimation &&
      bands.rows_per_band == rows)
    return bands.usable;

  bands.intrinsics = record;
  bands.decimation = decimation;
  bands.rows_per_band = rows;
  bands.usable = false;
  bands.bands.clear();
  const uint32_t next = decimation == 1 ? rows : decimation;
  for (uint32_t first = 0; first < height; first += next) {
    FilterBands::Band band;
    band.first_row = first;
    band.rows = std::min(rows, height - first);
    if (!exact_crop_centre(record.cy, first)) return false;
    band.intrinsics = record;
    if (orx_intrinsics_adjust(&record, 0, first, width, band.rows, width, band.rows, &band.intrinsics) != ORX_STATUS_OK)
      return false;
    auto made = new_point_cloud_filter(decimation);
    if (!made) return false;
    band.filter = std::move(made.value());
    bands.bands.push_back(std::move(band));
  }
  bands.scratch.resize(uint64_t{rows} * width);

  const uint64_t count = uint64_t{width} * height;
  std::vector<uint16_t> probe(count);
  for (uint64_t i = 0; i < count; ++i) probe[i] = static_cast<uint16_t>(1 + (i * 7919) % 65534);
  if (orx_point_cloud_filter_apply(filter, probe.data(), count, &record, whole, count) != ORX_STATUS_OK) return false;
  for (const FilterBands::Band& band : bands.bands) {
    const uint64_t points = uint64_t{width} * band.rows, at = uint64_t{width} * band.first_row;
    float* out = reinterpret_cast<float*>(bands.scratch.data());
    if (orx_point_cloud_filter_apply(band.filter.get(), probe.data() + at, points, &band.intrinsics, out, points) !=
            ORX_STATUS_OK ||
        std::memcmp(out, whole + 3 * at, 12 * points) != 0)
      return false;
  }
  bands.usable = true;
  return true;
}

}  // namespace

CloudResult<base::SharedBytes> serve_frame_set_points(uint64_t frame_set_id, const live_session::StreamFrameData& depth,
                                                      const live_session::DepthIntrinsics& intrinsics,
                                                      uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm,
                                                      orx_point_cloud_filter* filter, FilterBands& bands,
                                                      PayloadPool& pool) {
  if (auto e = check_cloud_request(depth, intrinsics, decimation, minimum_mm, maximum_mm)) return std::move(*e);
  const uint64_t width = depth.width, height = depth.height;
  auto buffer = pool.take(payload_size(width * height));
  uint8_t* const data = buffer->data.get();
  float* const xyz = reinterpret_cast<float*>(data + kPayloadHeaderBytes);
  const float lo = minimum_mm != 0 ? static_cast<float>(minimum_mm) / 1000.0f : std::numeric_limits<float>::lowest();
  const float hi = maximum_mm != 0 ? static_cast<float>(maximum_mm) / 1000.0f : std::numeric_limits<float>::max();
  uint64_t kept = 0, finite = 0;

  if (prepare_bands(bands, depth, intrinsics, decimation, filter, xyz)) {
    // Each band's points go to the scratch band, which stays in cache, and only the points in range
    // reach the payload: its bytes are written once.
    float* const scratch = reinterpret_cast<float*>(bands.scratch.data());
    for (const FilterBands::Band& band : bands.bands) {
      const uint64_t points = width * band.rows;
      const auto* samples = reinterpret_cast<const uint16_t*>(depth.bytes.data() + band.first_row * depth.stride_bytes);
      const orx_status status =
          orx_point_cloud_filter_apply(band.filter.get(), samples, points, &band.intrinsics, scratch, points);
      if (status != ORX_STATUS_OK) return PointCloudError{Kind::Sdk, library_text(status)};
      // A band of several rows is taken whole (decimation 1); a band of one kept row, every
      // decimation-th point of it: the others are the invalid point.
      const Kept added = keep_in_range(scratch, decimation == 1 ? points : width, decimation, xyz + 3 * kept, lo, hi);
      kept += added.points;
      finite += added.finite;
    }
  } else {
    // The filter writes its point per pixel where the payload's points go, and the points in range
    // are moved forward over it. Only the pixels on the decimation grid can hold a point: the filter
    // gives every other pixel the invalid point, which the clip would drop anyway.
    if (auto e = apply_filter(depth, intrinsics, filter, xyz)) return std::move(*e);
    for (uint64_t v = 0; v < height; v += decimation) {
      const Kept added = keep_in_range(xyz + 3 * v * width, width, decimation, xyz + 3 * kept, lo, hi);
      kept += added.points;
      finite += added.finite;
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
      slot, cache, request.session_id, request.frame_set_id, request.or_newer, request.decimation,
      [&](PointCloudFilterCache::Entry& entry, const live_session::StreamFrameData& depth,
          const live_session::DepthIntrinsics& intrinsics, uint64_t id) -> std::optional<PointCloudError> {
        auto served =
            serve_frame_set_points(id, depth, intrinsics, request.decimation, request.minimum_depth_mm,
                                   request.maximum_depth_mm, entry.filter.get(), entry.bands, *cache.payloads);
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
  return [cache](LiveSessionSlot& slot, std::string_view session_id, std::string_view frame_set_id, bool or_newer,
                 uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm) -> live_session::SharedBytesOrError {
    return serve_live_point_cloud(
        slot, *cache,
        {std::string(session_id), std::string(frame_set_id), decimation, minimum_mm, maximum_mm, or_newer});
  };
}

}  // namespace orx::point_cloud