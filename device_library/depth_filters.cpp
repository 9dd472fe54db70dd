// Depth and 8-bit image filters of the flat interface. The stateless filters touch only caller
// buffers and never allocate; every size product is taken in 64 bits with an overflow check, so a
// hostile geometry is reported, never wrapped into a small buffer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "color_map_tables.h"
#include "flat_interface.h"
#include "orx.h"

namespace {

constexpr orx_status kOk = ORX_STATUS_OK, kInvalidArgument = ORX_STATUS_INVALID_ARGUMENT,
                     kBufferTooSmall = ORX_STATUS_BUFFER_TOO_SMALL, kInternalError = ORX_STATUS_INTERNAL_ERROR;
constexpr uint32_t kGray8 = ORX_PIXEL_FORMAT_GRAY8, kRgba8 = ORX_PIXEL_FORMAT_RGBA8;

orx_status status(orx_status value) {
  return value;
}
// These helpers forward to `orx::fail` and `orx::guarded_call`; every entry point below runs its
// body inside `guarded`.
orx_status fail(orx_status code, const char* text) {
  return orx::fail(code, text);
}

template <class Body>
orx_status guarded(Body&& body) {
  return orx::guarded_call(std::forward<Body>(body));
}

// The builtins return true on overflow. These helpers invert that: true means the exact result was
// written to `*out`.
bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_mul_overflow(a, b, out);
}
bool add_u64(uint64_t a, uint64_t b, uint64_t* out) {
  return !__builtin_add_overflow(a, b, out);
}

// Whether the byte ranges [a, a + a_len) and [b, b + b_len) share a byte.
bool ranges_overlap(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  // The lower range overlaps the higher one when the gap between their starts is less than the
  // lower range's length. For example, a at 100 with length 10 and b at 105 give 5 < 10, so they
  // overlap.
  const auto pa = reinterpret_cast<uintptr_t>(a);
  const auto pb = reinterpret_cast<uintptr_t>(b);
  // An empty range never overlaps, even at the same address.
  if (a_len == 0 || b_len == 0) return false;
  if (pa <= pb) return pb - pa < a_len;
  return pa - pb < b_len;
}

// Geometry shared by the spatial filter and hole filling: 64-bit pixel and byte counts.
bool image_counts(uint32_t width, uint32_t height, uint64_t* pixels, uint64_t* bytes) {
  // Zero width or height fails here. `bytes` is `pixels` × 2 because every pixel is one uint16_t.
  return width != 0 && height != 0 && mul_u64(width, height, pixels) && mul_u64(*pixels, 2, bytes);
}

inline uint32_t abs_diff(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

// Sorts up to eight values in place; the neighbour lists are too short for anything cleverer.
inline void insertion_sort(uint16_t* v, int n) {
  // Used for edge pixels, which have three or five neighbours, and for interior pixels that keep
  // fewer than eight. Each sort leaves the values ascending.
  for (int i = 1; i < n; ++i) {
    const uint16_t x = v[i];
    int j = i - 1;
    while (j >= 0 && v[j] > x) {
      v[j + 1] = v[j];
      --j;
    }
    v[j + 1] = x;
  }
}

// Sorts eight values with a fixed comparator network: branch-free, and the common case of a pixel
// inside a smooth surface, where all eight neighbours agree.
inline void sort8(uint16_t* v) {
  auto cmp = [v](int a, int b) {
    const uint16_t lo = std::min(v[a], v[b]), hi = std::max(v[a], v[b]);
    v[a] = lo;
    v[b] = hi;
  };
  // Nineteen compare-exchanges in six layers. Each one puts the smaller value at the lower index,
  // so `v` ends in ascending order.
  cmp(0, 2), cmp(1, 3), cmp(4, 6), cmp(5, 7);
  cmp(0, 4), cmp(1, 5), cmp(2, 6), cmp(3, 7);
  cmp(0, 1), cmp(2, 3), cmp(4, 5), cmp(6, 7);
  cmp(2, 4), cmp(3, 5);
  cmp(1, 4), cmp(3, 6);
  cmp(1, 2), cmp(3, 4), cmp(5, 6);
}

// Sixteen interior pixels at once. A neighbour outside delta (or without depth) becomes 0, which sorts
// below every kept value, so after sorting all eight the n kept values sit at the top and their median
// is at position 8 - n + n / 2: the same result as sorting only the kept ones, without a branch.
// Nothing below takes or returns a vector by value: that would change the calling convention between
// the AVX2 and the baseline build of the function.
using lanes16 = uint16_t __attribute__((vector_size(32)));

// `up`, `row` and `down` point at the first pixel of a run of `count` pixels (16 at least), each with a
// neighbour on every side. The last step of 16 is aligned to the run's end and may overlap the one
// before: it reads only the source, so pixels done twice come out the same.
void spatial_filter_interior_generic(const uint16_t* up, const uint16_t* row, const uint16_t* down, uint16_t* out,
                                     uint32_t count, uint16_t delta) {
  const lanes16 zero = {};
  // Every lane holds delta.
  const lanes16 limit = zero + delta;
  for (uint32_t step = 0; step < count; step += 16) {
    // With count 20, the steps 0 and 16 give x = 0 and x = 4. Pixels 4 to 15 are written twice
    // with the same values.
    const uint32_t x = std::min(step, count - 16);
    lanes16 h, v[8];
    // `from[0]` is the centre pixel, followed by the eight neighbours in the same order the scalar
    // path uses.
    const uint16_t* from[9] = {row + x,     up + x - 1,   up + x,   up + x + 1,  row + x - 1,
                               row + x + 1, down + x - 1, down + x, down + x + 1};
    std::memcpy(&h, from[0], sizeof h);
    for (int i = 0; i < 8; ++i) std::memcpy(&v[i], from[i + 1], sizeof v[i]);
    lanes16 kept_count = zero;
    for (auto& u : v) {
      // Lanes are unsigned, so the smaller value is subtracted from the larger one.
      const lanes16 diff = u < h ? h - u : u - h;
      const auto keep = (u != zero) & (diff <= limit);
      // A true comparison is all ones, which is -1 as a 16-bit lane, so subtracting it adds one
      // for each kept neighbour.
      kept_count -= (lanes16)keep;
      u = keep ? u : zero;
    }
    auto cmp = [&v](int a, int b) {
      const auto swap = v[b] < v[a];
      const lanes16 lo = swap ? v[b] : v[a];
      v[b] = swap ? v[a] : v[b];
      v[a] = lo;
    };
    cmp(0, 2), cmp(1, 3), cmp(4, 6), cmp(5, 7);
    cmp(0, 4), cmp(1, 5), cmp(2, 6), cmp(3, 7);
    cmp(0, 1), cmp(2, 3), cmp(4, 5), cmp(6, 7);
    cmp(2, 4), cmp(3, 5);
    cmp(1, 4), cmp(3, 6);
    cmp(1, 2), cmp(3, 4), cmp(5, 6);
    // Two or more kept values put the median at position 4 to 7.
    const lanes16 position = (zero + 8) - kept_count + (kept_count >> 1);
    lanes16 median = zero;
    for (uint16_t k = 4; k < 8; ++k) median = position == k ? v[k] : median;
    // A centre without depth, or fewer than two kept neighbours, gives 0, the same result as the
    // scalar `filter_pixel`.
    const lanes16 result = ((h != zero) & (kept_count >= 2)) ? median : zero;
    std::memcpy(out + x, &result, sizeof result);
  }
}

#if defined(__x86_64__)
// `always_inline` makes these helpers compile into the AVX2 function body rather than being called
// at baseline.
#define ORX_AVX2 __attribute__((target("avx2"), always_inline)) inline

ORX_AVX2 __m256i load_avx2(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ORX_AVX2 void sort_pair_avx2(__m256i& a, __m256i& b) {
  const __m256i lo = _mm256_min_epu16(a, b);
  b = _mm256_max_epu16(a, b);
  a = lo;
}

// The same with AVX2's unsigned 16-bit minimum and maximum, which the generic form does not reach.
__attribute__((target("avx2"))) void spatial_filter_interior_avx2(const uint16_t* up, const uint16_t* row,
                                                                  const uint16_t* down, uint16_t* out, uint32_t count,
                                                                  uint16_t delta) {
  const __m256i zero = _mm256_setzero_si256(), one = _mm256_set1_epi16(1), eight = _mm256_set1_epi16(8);
  const __m256i limit = _mm256_set1_epi16(static_cast<short>(delta));
  for (uint32_t step = 0; step < count; step += 16) {
    const uint32_t x = std::min(step, count - 16);
    const __m256i h = load_avx2(row + x);
    __m256i v[8] = {load_avx2(up + x - 1),  load_avx2(up + x),       load_avx2(up + x + 1), load_avx2(row + x - 1),
                    load_avx2(row + x + 1), load_avx2(down + x - 1), load_avx2(down + x),   load_avx2(down + x + 1)};
    __m256i kept_count = zero;
    for (auto& u : v) {
      // One of the two saturating differences is zero, so OR-ing them gives |u − h| without a
      // signed step.
      const __m256i diff = _mm256_or_si256(_mm256_subs_epu16(u, h), _mm256_subs_epu16(h, u));
      // AVX2 has no unsigned 16-bit less-or-equal. min(diff, limit) == diff holds exactly when
      // diff ≤ limit as unsigned values.
      const __m256i within = _mm256_cmpeq_epi16(_mm256_min_epu16(diff, limit), diff);
      const __m256i keep = _mm256_andnot_si256(_mm256_cmpeq_epi16(u, zero), within);
      kept_count = _mm256_sub_epi16(kept_count, keep);
      u = _mm256_and_si256(u, keep);
    }
    // Spelt out rather than looped over a table, so that the eight vectors stay in registers.
    sort_pair_avx2(v[0], v[2]), sort_pair_avx2(v[1], v[3]), sort_pair_avx2(v[4], v[6]), sort_pair_avx2(v[5], v[7]);
    sort_pair_avx2(v[0], v[4]), sort_pair_avx2(v[1], v[5]), sort_pair_avx2(v[2], v[6]), sort_pair_avx2(v[3], v[7]);
    sort_pair_avx2(v[0], v[1]), sort_pair_avx2(v[2], v[3]), sort_pair_avx2(v[4], v[5]), sort_pair_avx2(v[6], v[7]);
    sort_pair_avx2(v[2], v[4]), sort_pair_avx2(v[3], v[5]);
    sort_pair_avx2(v[1], v[4]), sort_pair_avx2(v[3], v[6]);
    sort_pair_avx2(v[1], v[2]), sort_pair_avx2(v[3], v[4]), sort_pair_avx2(v[5], v[6]);
    const __m256i position = _mm256_add_epi16(_mm256_sub_epi16(eight, kept_count), _mm256_srli_epi16(kept_count, 1));
    __m256i median = zero;
    for (short k = 4; k < 8; ++k)
      median = _mm256_blendv_epi8(median, v[k], _mm256_cmpeq_epi16(position, _mm256_set1_epi16(k)));
    // The signed compare is safe because `kept_count` is at most 8. Greater than one means two or
    // more kept neighbours.
    const __m256i usable = _mm256_andnot_si256(_mm256_cmpeq_epi16(h, zero), _mm256_cmpgt_epi16(kept_count, one));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_and_si256(median, usable));
  }
}

#endif

void spatial_filter_interior(const uint16_t* up, const uint16_t* row, const uint16_t* down, uint16_t* out,
                             uint32_t count, uint16_t delta) {
#if defined(__x86_64__)
  // The CPU check runs once, on the first call, and is reused for the rest of the process.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return spatial_filter_interior_avx2(up, row, down, out, count, delta);
#endif
  spatial_filter_interior_generic(up, row, down, out, count, delta);
}

}  // namespace

// `history` holds the last output per pixel, and `hole_age` counts the frames a held value has
// been repeated over a hole. `has_previous` stays false until the first apply after create or
// reset.
struct orx_temporal_filter {
  orx_temporal_filter_config config;
  uint16_t* history;
  uint16_t* hole_age;
  bool has_previous;
};

extern "C" {

orx_status orx_image_rgba8_size(uint32_t width, uint32_t height, uint32_t stride, uint64_t* out_size) {
  return guarded([&] {
    // `width` < 2^30 keeps 4 × width below 2^32, and the stride must cover a full row.
    if (!out_size || width == 0 || height == 0 || width >= (1u << 30) || uint64_t{stride} < 4ull * width)
      return fail(kInvalidArgument, "invalid RGBA8 geometry or stride");
    // stride < 2^32 and height - 1 < 2^32, so the product and the sum stay far below 2^64.
    *out_size = 4ull * width + uint64_t{stride} * (height - 1u);
    return status(kOk);
  });
}

orx_status orx_depth_check_geometry(const uint16_t* depth, uint64_t count, uint32_t width, uint32_t height) {
  return guarded([&] {
    uint64_t pixels = 0;
    if (!depth || width == 0 || height == 0 || !mul_u64(width, height, &pixels) || pixels != count)
      return fail(kInvalidArgument, "depth buffer does not match the declared geometry");
    return status(kOk);
  });
}

orx_status orx_depth_colorize(const uint16_t* depth, uint64_t count, uint16_t near_mm, uint16_t far_mm,
                              orx_color_map color_map, uint8_t* rgb, uint64_t rgb_bytes) {
  return guarded([&] {
    // The count bound keeps 3 × count within 64 bits. Colour maps run from 0 to 3.
    if (!depth || !rgb || near_mm >= far_mm || count > 0x5555555555555555ull || color_map > 3 || rgb_bytes < 3 * count)
      return fail(kInvalidArgument, "invalid depth colourization arguments");
    const uint8_t* table = orx::filters::color_map_table(color_map);
    const uint32_t nearv = near_mm, farv = far_mm, span = farv - nearv;
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t d = depth[i];
      uint8_t* out = rgb + 3 * i;
      if (d == 0) {
        out[0] = out[1] = out[2] = 0;
        continue;
      }
      uint32_t level;
      // Nearer is brighter, and levels run from 1 to 255, leaving 0 for "no depth". With near 500,
      // far 1500 and d 1000, the level is (500 × 254 + 500) / 1000 + 1 = 128.
      if (d <= nearv)
        level = 255;
      else if (d >= farv)
        level = 1;
      else
        level = ((farv - d) * 254 + span / 2) / span + 1;
      // Map 0 has no table, so the level is written as grey.
      if (table) {
        std::memcpy(out, table + 3 * level, 3);
      } else {
        out[0] = out[1] = out[2] = static_cast<uint8_t>(level);
      }
    }
    return status(kOk);
  });
}

orx_status orx_image_apply_color_map(const orx_image_view* source, orx_color_map color_map,
                                     const orx_image_view* target) {
  return guarded([&] {
    auto view_ok = [](const orx_image_view* v) { return v && v->size >= sizeof(orx_image_view) && v->version == 1; };
    if (!view_ok(source) || !view_ok(target) || (source->pixel_format != kGray8 && source->pixel_format != kRgba8) ||
        target->pixel_format != kRgba8 || source->width != target->width || source->height != target->height ||
        !source->data || color_map > 3 || !target->data)
      return fail(kInvalidArgument, "invalid quantized image views or color map");

    const uint32_t width = source->width, height = source->height;
    // The grey value is the byte itself, or the first byte of each RGBA pixel.
    const uint64_t src_pixel = source->pixel_format == kGray8 ? 1 : 4;
    const uint64_t src_row = src_pixel * width;
    if (width == 0 || height == 0 || src_row > 0xFFFFFFFFull || source->stride < src_row || width >= (1u << 30) ||
        uint64_t{target->stride} < 4ull * width)
      return fail(kInvalidArgument, "image geometry or stride overflows");

    uint64_t src_need = 0, dst_need = 0, tmp = 0;
    // The last row needs only its pixel bytes. Every product and sum is overflow-checked before
    // any buffer size is compared.
    if (!mul_u64(source->stride, height - 1u, &tmp) || !add_u64(tmp, src_row, &src_need) ||
        !mul_u64(target->stride, height - 1u, &tmp) || !add_u64(tmp, 4ull * width, &dst_need))
      return fail(kInvalidArgument, "image geometry or stride overflows");
    if (source->data_size < src_need || target->data_size < dst_need)
      return fail(kBufferTooSmall, "image buffer is too small for its declared geometry");

    // Writing in place is allowed only when an RGBA source shares both buffer and stride with the
    // target; each pixel's byte is read before that pixel is rewritten. Any other overlap is
    // refused.
    const bool in_place =
        source->pixel_format == kRgba8 && source->data == target->data && source->stride == target->stride;
    if (!in_place && ranges_overlap(source->data, src_need, target->data, dst_need))
      return fail(kInvalidArgument, "partial input/output overlap is not supported");

    const uint8_t* table = orx::filters::color_map_table(color_map);
    const auto* src = static_cast<const uint8_t*>(source->data);
    auto* dst = static_cast<uint8_t*>(target->data);
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t* s = src + uint64_t{source->stride} * y;
      uint8_t* t = dst + uint64_t{target->stride} * y;
      for (uint32_t x = 0; x < width; ++x) {
        // Read the grey value before writing: in place, s and t are the same pixel.
        const uint8_t g = s[src_pixel * x];
        uint8_t* px = t + 4ull * x;
        if (!table) {
          px[0] = px[1] = px[2] = g;
        } else if (g == 0) {
          px[0] = px[1] = px[2] = 0;
        } else {
          std::memcpy(px, table + 3u * g, 3);
        }
        // Alpha is always opaque.
        px[3] = 255;
      }
    }
    return status(kOk);
  });
}

orx_status orx_depth_threshold(const uint16_t* source, uint64_t count, uint16_t minimum_mm, uint16_t maximum_mm,
                               uint16_t* target, uint64_t target_count) {
  return guarded([&] {
    // A maximum of 0 means no upper bound. The count bound keeps 2 × count within 64 bits for the
    // overlap test.
    if (!source || !target || target_count < count || count > 0x7FFFFFFFFFFFFFFFull ||
        (maximum_mm != 0 && maximum_mm < minimum_mm))
      return fail(kInvalidArgument, "invalid depth threshold arguments");
    // The very same buffer is accepted, because each element is read before it is written at the
    // same index.
    if (source != target && ranges_overlap(source, 2 * count, target, 2 * count))
      return fail(kInvalidArgument, "threshold filter does not support partial input/output overlap");
    for (uint64_t i = 0; i < count; ++i) {
      const uint16_t d = source[i];
      const bool keep = d != 0 && d >= minimum_mm && (maximum_mm == 0 || d <= maximum_mm);
      target[i] = keep ? d : 0;
    }
    return status(kOk);
  });
}

orx_status orx_depth_spatial_filter(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                    uint16_t* target, uint64_t target_count) {
  return guarded([&] {
    uint64_t pixels = 0, bytes = 0;
    if (!source || !target || !image_counts(width, height, &pixels, &bytes) || target_count < pixels)
      return fail(kInvalidArgument, "spatial filter buffers do not match the declared geometry");
    // Any overlap, equal buffers included, is refused, because each output reads source neighbours
    // that earlier outputs would already have overwritten.
    if (ranges_overlap(source, bytes, target, bytes))
      return fail(kInvalidArgument, "spatial filter does not support input/output overlap");
    // A delta of 0 returns the image unchanged.
    if (delta_mm == 0) {
      std::memcpy(target, source, bytes);
      return status(kOk);
    }
    const uint32_t delta = delta_mm;
    // Median of the neighbours (upper-left, up, upper-right, left, right, lower-left, down,
    // lower-right) within delta of the centre; fewer than two of them clear the pixel.
    auto filter_pixel = [delta](uint32_t h, const uint16_t* candidates, int count) -> uint16_t {
      if (h == 0) return 0;
      uint16_t kept[8];
      int n = 0;
      for (int i = 0; i < count; ++i) {
        const uint32_t u = candidates[i];
        if (u != 0 && abs_diff(u, h) <= delta) kept[n++] = static_cast<uint16_t>(u);
      }
      if (n < 2) return 0;
      if (n == 8)
        sort8(kept);
      else
        insertion_sort(kept, n);
      return kept[n / 2];
    };
    for (uint32_t y = 0; y < height; ++y) {
      const uint16_t* row = source + uint64_t{width} * y;
      const uint16_t* up = y > 0 ? row - width : nullptr;
      const uint16_t* down = y + 1 < height ? row + width : nullptr;
      uint16_t* out = target + uint64_t{width} * y;
      // Inner rows at least 18 wide run through the vector path from x = 1 to width - 2; the
      // first and last columns, the outer rows and narrow images go pixel by pixel.
      const uint32_t run = up && down && width >= 18 ? width - 2 : 0;
      if (run != 0) spatial_filter_interior(up + 1, row + 1, down + 1, out + 1, run, delta_mm);
      for (uint32_t x = 0; x < width; ++x) {
        // Jumping past the run lands on the last column, width − 1, which the scalar code then
        // handles.
        if (x == 1 && run != 0) x += run;
        if (x >= width) break;
        uint16_t candidates[8];
        int count = 0;
        const bool has_left = x > 0, has_right = x + 1 < width;
        if (up && has_left && has_right && down) {
          // Interior pixel: all eight neighbours, no bounds checks.
          candidates[0] = up[x - 1], candidates[1] = up[x], candidates[2] = up[x + 1];
          candidates[3] = row[x - 1], candidates[4] = row[x + 1];
          candidates[5] = down[x - 1], candidates[6] = down[x], candidates[7] = down[x + 1];
          count = 8;
        } else {
          // Corner pixels get three candidates and other edge pixels get five; the first and last
          // rows have no `up` or no `down`.
          if (up) {
            if (has_left) candidates[count++] = up[x - 1];
            candidates[count++] = up[x];
            if (has_right) candidates[count++] = up[x + 1];
          }
          if (has_left) candidates[count++] = row[x - 1];
          if (has_right) candidates[count++] = row[x + 1];
          if (down) {
            if (has_left) candidates[count++] = down[x - 1];
            candidates[count++] = down[x];
            if (has_right) candidates[count++] = down[x + 1];
          }
        }
        out[x] = filter_pixel(row[x], candidates, count);
      }
    }
    return status(kOk);
  });
}

orx_status orx_depth_fill_holes(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                                uint16_t* target, uint64_t target_count) {
  return guarded([&] {
    uint64_t pixels = 0, bytes = 0;
    if (!source || !target || !image_counts(width, height, &pixels, &bytes) || target_count < pixels)
      return fail(kInvalidArgument, "hole-fill buffers do not match the declared geometry");
    if (ranges_overlap(source, bytes, target, bytes))
      return fail(kInvalidArgument, "hole-fill does not support input/output overlap");
    std::memcpy(target, source, bytes);
    // The border, and images two pixels wide or high, keep the copied source values.
    if (delta_mm == 0 || width <= 2 || height <= 2) return status(kOk);
    const uint32_t delta = delta_mm;
    for (uint32_t y = 1; y + 1 < height; ++y) {
      const uint16_t* row = source + uint64_t{width} * y;
      const uint16_t* up = row - width;
      const uint16_t* down = row + width;
      uint16_t* out = target + uint64_t{width} * y;
      for (uint32_t x = 1; x + 1 < width; ++x) {
        // Only holes are filled. Neighbours are read from the source, so a filled value never
        // feeds the next hole.
        if (row[x] != 0) continue;
        const uint32_t l = row[x - 1], r = row[x + 1], u = up[x], d = down[x];
        const bool horizontal = l != 0 && r != 0 && abs_diff(l, r) <= delta;
        const bool vertical = u != 0 && d != 0 && abs_diff(u, d) <= delta;
        // For l = 1000, r = 1010 and delta 20, the horizontal pair qualifies and its mean is 1005.
        const uint32_t hmean = (l + r) / 2, vmean = (u + d) / 2;
        if (horizontal && vertical) {
          // When both directions qualify but their means differ by more than delta, the pixel
          // stays a hole.
          if (abs_diff(hmean, vmean) <= delta) out[x] = static_cast<uint16_t>((hmean + vmean) / 2);
        } else if (horizontal) {
          out[x] = static_cast<uint16_t>(hmean);
        } else if (vertical) {
          out[x] = static_cast<uint16_t>(vmean);
        }
      }
    }
    return status(kOk);
  });
}

orx_status orx_temporal_filter_create(const orx_temporal_filter_config* config, orx_temporal_filter** out_filter) {
  return guarded([&] {
    // The negated comparisons also reject a NaN blend factor.
    if (!config || !out_filter || config->size < sizeof(orx_temporal_filter_config) || config->version != 1 ||
        config->width == 0 || config->height == 0 || !(config->blend_factor >= 0.0f) || !(config->blend_factor <= 1.0f))
      return fail(kInvalidArgument, "invalid temporal filter configuration");
    uint64_t pixels = 0;
    // `pixels` × 2 bytes must fit in size_t for each array.
    if (!mul_u64(config->width, config->height, &pixels) || pixels > SIZE_MAX / 2) return status(kInternalError);
    auto* filter = new (std::nothrow) orx_temporal_filter{};
    if (!filter) return status(kInternalError);
    filter->history = new (std::nothrow) uint16_t[pixels]();
    filter->hole_age = new (std::nothrow) uint16_t[pixels]();
    if (!filter->history || !filter->hole_age) {
      delete[] filter->history;
      delete[] filter->hole_age;
      delete filter;
      return status(kInternalError);
    }
    // The caller's size field is overwritten, so the stored copy records exactly the bytes it
    // holds.
    std::memcpy(&filter->config, config, sizeof(orx_temporal_filter_config));
    filter->config.size = sizeof(orx_temporal_filter_config);
    filter->has_previous = false;
    *out_filter = filter;
    return status(kOk);
  });
}

orx_status orx_temporal_filter_apply(orx_temporal_filter* filter, const uint16_t* source, uint64_t count,
                                     uint16_t* target, uint64_t target_count) {
  return guarded([&] {
    if (!filter || !source || !target || count != uint64_t{filter->config.width} * filter->config.height ||
        target_count < count)
      return fail(kInvalidArgument, "temporal filter buffers do not match its configured geometry");
    const float blend = filter->config.blend_factor;
    const uint32_t max_delta = filter->config.max_delta_mm;
    const uint16_t persistence = filter->config.persistence_frames;
    const bool has_previous = filter->has_previous;
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t b = source[i];
      const uint32_t c = filter->history[i];
      uint16_t out;
      if (b != 0) {
        filter->hole_age[i] = 0;
        // Blend weights the new sample. With c = 1000, b = 1010 and blend 0.25, the output is 0.75
        // × 1000 + 0.25 × 1010 = 1002.5, which rounds to 1003. A jump larger than `max_delta`, or
        // the first frame, takes the sample as it is.
        if (c != 0 && has_previous && abs_diff(b, c) <= max_delta) {
          const float mixed = (1.0f - blend) * static_cast<float>(c) + blend * static_cast<float>(b);
          out = static_cast<uint16_t>(std::round(mixed));
        } else {
          out = static_cast<uint16_t>(b);
        }
        filter->history[i] = out;
      } else if (c != 0 && has_previous && filter->hole_age[i] < persistence) {
        out = static_cast<uint16_t>(c);
        ++filter->hole_age[i];
      } else {
        out = 0;
        // Once the hold runs out, the history is cleared, so the next valid sample starts afresh
        // instead of blending with stale depth.
        filter->history[i] = 0;
      }
      target[i] = out;
    }
    // From the second call on, history values count as a previous frame.
    filter->has_previous = true;
    return status(kOk);
  });
}

void orx_temporal_filter_reset(orx_temporal_filter* filter) {
  if (!filter) return;
  // The pixel count comes from the stored configuration, which matches the size of both arrays.
  const uint64_t pixels = uint64_t{filter->config.width} * filter->config.height;
  std::fill_n(filter->history, pixels, uint16_t{0});
  std::fill_n(filter->hole_age, pixels, uint16_t{0});
  filter->has_previous = false;
}

void orx_temporal_filter_destroy(orx_temporal_filter* filter) {
  // A null filter is ignored, matching `orx_temporal_filter_reset`.
  if (!filter) return;
  delete[] filter->history;
  delete[] filter->hole_age;
  delete filter;
}

}  // extern "C"
