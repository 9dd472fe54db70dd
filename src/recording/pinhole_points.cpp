// The pinhole back-projection of a depth image, four pixels at a time. Each point is computed with
// exactly the float operations, in the same order, as one pixel at a time ((u - cx) * z, then / fx),
// so recordings keep the same bytes whichever path a pixel takes; only the skipping of invalid
// pixels is done without branches.
#include "recording/pinhole_points.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orx::recording {
namespace {

// One pixel: kept when it has a depth and both of its other coordinates are finite.
inline uint8_t* put_point(uint8_t* end, uint16_t mm, float u_minus_cx, float v_minus_cy,
                          const DepthIntrinsicsRecord& k) {
  const float z = mm * 0.001f;
  const float p[3] = {u_minus_cx * z / k.fx, v_minus_cy * z / k.fy, z};
  std::memcpy(end, p, 12);
  const bool keep = mm != 0 && std::isfinite(p[0]) && std::isfinite(p[1]);
  return end + (keep ? 12 : 0);
}

}  // namespace

base::Result<std::size_t, std::string> pinhole_depth_points(const uint16_t* depth, uint32_t width, uint32_t height,
                                                            const DepthIntrinsicsRecord& k, uint8_t* out) {
  if (!(k.fx > 0) || !(k.fy > 0)) return std::string("point cloud needs positive focal lengths");
  // Every pixel's point is stored, and the end only moves past the kept ones: a store never lands
  // beyond the room of the pixels seen so far (and the next one).
  uint8_t* end = out;
  for (uint32_t v = 0; v < height; ++v) {
    const uint16_t* row = depth + uint64_t{v} * width;
    const float v_minus_cy = static_cast<float>(v) - k.cy;
    uint32_t u = 0;
#if defined(__SSE2__)
    // Pixel columns as exact floats, as static_cast<float>(u) gives them (widths stay far below 2^31).
    const __m128i steps = _mm_set_epi32(3, 2, 1, 0);
    const __m128 cx = _mm_set1_ps(k.cx), fx = _mm_set1_ps(k.fx), fy = _mm_set1_ps(k.fy);
    const __m128 vy = _mm_set1_ps(v_minus_cy), milli = _mm_set1_ps(0.001f);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 infinity = _mm_castsi128_ps(_mm_set1_epi32(0x7F800000));
    // The spare float needs the room of one more pixel: the image's last group goes one at a time.
    const uint32_t groups_end = v + 1 < height ? width : width - 1;
    for (; u + 4 <= groups_end && u < 0x7FFFFFF0u; u += 4) {
      const __m128 uf = _mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(static_cast<int>(u)), steps));
      const __m128i mm16 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + u));
      const __m128i mm32 = _mm_unpacklo_epi16(mm16, _mm_setzero_si128());
      const __m128 z = _mm_mul_ps(_mm_cvtepi32_ps(mm32), milli);
      const __m128 x = _mm_div_ps(_mm_mul_ps(_mm_sub_ps(uf, cx), z), fx);
      const __m128 y = _mm_div_ps(_mm_mul_ps(vy, z), fy);
      // |x| < infinity is false for infinities and NaN alike.
      const __m128 finite = _mm_and_ps(_mm_cmplt_ps(_mm_and_ps(x, magnitude), infinity),
                                       _mm_cmplt_ps(_mm_and_ps(y, magnitude), infinity));
      const __m128 kept = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(mm32, _mm_setzero_si128())), finite);
      const int mask = _mm_movemask_ps(kept);
      // Each point goes out as x y z plus one spare float that the next point overwrites.
      const __m128 xy_lo = _mm_unpacklo_ps(x, y), xy_hi = _mm_unpackhi_ps(x, y);
      const __m128 points[4] = {
          _mm_shuffle_ps(xy_lo, z, _MM_SHUFFLE(0, 0, 1, 0)), _mm_shuffle_ps(xy_lo, z, _MM_SHUFFLE(1, 1, 3, 2)),
          _mm_shuffle_ps(xy_hi, z, _MM_SHUFFLE(2, 2, 1, 0)), _mm_shuffle_ps(xy_hi, z, _MM_SHUFFLE(3, 3, 3, 2))};
      for (int i = 0; i < 4; ++i) {
        _mm_storeu_ps(reinterpret_cast<float*>(end), points[i]);
        end += ((mask >> i) & 1) * 12;
      }
    }
#endif
    for (; u < width; ++u) end = put_point(end, row[u], static_cast<float>(u) - k.cx, v_minus_cy, k);
  }
  return static_cast<std::size_t>(end - out);
}

DepthPointsIntoFn depth_points_into(DepthPointsFn points) {
  return [points = std::move(points)](const uint16_t* depth, uint32_t width, uint32_t height,
                                      const DepthIntrinsicsRecord& k,
                                      uint8_t* out) -> base::Result<std::size_t, std::string> {
    auto result = points(depth, width, height, k);
    if (!result) return std::move(result.error());
    const auto& bytes = result.value();
    if (bytes.size() > uint64_t{width} * height * 12) return std::string("more points than depth pixels");
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return bytes.size();
  };
}

}  // namespace orx::recording