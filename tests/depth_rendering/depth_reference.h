// Straightforward versions of the library's spatial filter and of the live depth render, kept as the
// golden reference for the fast paths: the tests compare their output byte for byte, and the render
// benchmark measures them beside the fast code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "depth_rendering/depth_render.h"

namespace orx::reference {

// Edge-preserving median over the eight neighbours within `delta` of the centre; fewer than two of
// them clear the pixel. `target` holds width x height values.
inline void spatial_filter(const uint16_t* source, uint32_t width, uint32_t height, uint16_t delta_mm,
                           uint16_t* target) {
  // The pixel count is formed in size_t, so a large width times height cannot wrap 32-bit
  // arithmetic.
  const std::size_t pixels = std::size_t{width} * height;
  // A zero delta skips filtering altogether and copies the source as it is, two bytes per value.
  if (delta_mm == 0) {
    std::memcpy(target, source, pixels * 2);
    return;
  }
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // The centre is widened to 32 bits, so the absolute difference below is taken without
      // wrapping.
      const uint32_t h = source[std::size_t{y} * width + x];
      std::vector<uint16_t> kept;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int64_t yy = int64_t{y} + dy, xx = int64_t{x} + dx;
          // Signed 64-bit coordinates let x - 1 go negative instead of wrapping, so neighbours
          // outside the image are skipped. A corner pixel sees three neighbours and an edge pixel
          // five.
          if ((dx == 0 && dy == 0) || yy < 0 || xx < 0 || yy >= height || xx >= width) continue;
          const uint32_t u = source[static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx)];
          const uint32_t diff = u > h ? u - h : h - u;
          // Zero neighbours never count, but 65535 does when it lies within delta. For example, a
          // centre of 1000 with delta 40 keeps neighbours from 960 to 1040.
          if (u != 0 && diff <= delta_mm) kept.push_back(static_cast<uint16_t>(u));
        }
      std::sort(kept.begin(), kept.end());
      // A zero centre stays zero. Otherwise the upper median of the kept values is taken: {990,
      // 1000, 1010, 1020} gives index 2, which is 1010.
      target[std::size_t{y} * width + x] = (h == 0 || kept.size() < 2) ? 0 : kept[kept.size() / 2];
    }
}

// The state persists across renders. working holds the frame after the filters, scratch is the
// second buffer that passes swap with, and histogram is reused for the automatic range.
// previous_minimum and previous_maximum are the range on show, hold_counter counts consecutive
// disagreeing renders, and last_auto records whether the last render used the automatic range.
struct RenderState {
  std::vector<uint16_t> working, scratch;
  std::vector<uint32_t> histogram = std::vector<uint32_t>(65536, 0);
  uint32_t previous_minimum = 0, previous_maximum = 0;
  bool has_previous = false;
  uint8_t hold_counter = 0;
  bool last_auto = false;
};

struct Rendered {
  std::vector<uint8_t> rgba;
  uint32_t minimum = 0, maximum = 0;
};

// Zero marks a hole and 65535 a saturated reading; neither is a depth.
inline bool valid_depth(uint16_t d) {
  return d != 0 && d != 65535;
}

// Reads only working and writes scratch, so a value filled in this pass cannot feed another pixel
// in the same pass. Returns whether any pixel was filled.
inline bool hole_fill_pass(const std::vector<uint16_t>& working, std::vector<uint16_t>& scratch, uint32_t width,
                           uint32_t height, uint32_t delta) {
  // Scratch starts as a full copy, so pixels that are not filled carry over unchanged.
  scratch = working;
  bool changed = false;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      if (valid_depth(working[std::size_t{y} * width + x])) continue;
      std::vector<uint16_t> values;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int64_t yy = int64_t{y} + dy, xx = int64_t{x} + dx;
          if ((dx == 0 && dy == 0) || yy < 0 || xx < 0 || yy >= height || xx >= width) continue;
          const uint16_t v = working[static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx)];
          if (valid_depth(v)) values.push_back(v);
        }
      if (values.size() < 2) continue;
      std::sort(values.begin(), values.end());
      // A hole is filled only when the valid neighbours' spread fits within delta, and it takes
      // their upper median. With neighbours {1000, 1100}, a delta of 100 gives 1100, while a delta
      // of 99 leaves the hole.
      if (uint32_t{values.back()} - values.front() <= delta) {
        scratch[std::size_t{y} * width + x] = values[values.size() / 2];
        changed = true;
      }
    }
  return changed;
}

inline std::pair<uint32_t, uint32_t> auto_range(RenderState& state,
                                                const depth_rendering::DepthRenderOptions& options) {
  // Coming from a fixed render, the held range and counter are forgotten, so the first automatic
  // result is adopted at once.
  if (!state.last_auto) {
    state.previous_minimum = state.previous_maximum = 0;
    state.has_previous = false;
    state.hold_counter = 0;
  }
  // The histogram counts only valid depths of the filtered working image.
  std::fill(state.histogram.begin(), state.histogram.end(), 0u);
  uint64_t n = 0;
  for (const uint16_t d : state.working)
    if (valid_depth(d)) ++state.histogram[d], ++n;
  // With fewer than 64 valid pixels, the held range is kept. Without one, the options are clamped
  // instead: a 0..5000 request gives 1..5000.
  if (n < 64) {
    if (state.has_previous) return {state.previous_minimum, state.previous_maximum};
    const uint32_t minimum = std::clamp<uint32_t>(options.minimum_depth_mm, 1, 65534);
    uint32_t maximum = std::min<uint32_t>(options.maximum_depth_mm, 65535);
    if (maximum <= minimum) maximum = minimum + 1;
    return {minimum, maximum};
  }
  // Returns the smallest depth whose cumulative count reaches target.
  auto percentile = [&](uint64_t target) -> int64_t {
    uint64_t sum = 0;
    for (uint32_t v = 0; v < 65536; ++v)
      if ((sum += state.histogram[v]) >= target) return v;
    return 65535;
  };
  const auto round_half_away = [](double v) { return static_cast<int64_t>(std::llround(v)); };
  // Ranks are rounded half away from zero and are at least 1; for n = 100 they are 2 and 98.
  const int64_t p2 = percentile(std::max<int64_t>(round_half_away(0.02 * static_cast<double>(n)), 1));
  const int64_t p98 = percentile(std::max<int64_t>(round_half_away(0.98 * static_cast<double>(n)), 1));
  const int64_t spread = std::max<int64_t>(p98 - p2, 1);
  const int64_t margin = std::max<int64_t>(round_half_away(0.05 * static_cast<double>(spread)), 1);
  int64_t low = std::max<int64_t>(p2 - margin, 0), high = p98 + margin;
  // A range of 100 mm or less is widened to 100 mm around its midpoint. A uniform 1000 gives p2 =
  // p98 = 1000, spread 1, margin 1, so 999..1001 becomes 950..1050.
  if (high <= low + 100) {
    const int64_t mid = (low + high) / 2;
    low = std::max<int64_t>(mid - 50, 0);
    high = mid + 50;
  }
  // Low is kept within 1..65530, and high is kept above it but no higher than 65535.
  const int64_t low1 = low == 0 ? 1 : std::min<int64_t>(low, 65530);
  const int64_t high1 = high > low1 ? std::min<int64_t>(high, 65535) : low1 + 1;
  // Both bounds round to the nearest ten with halves going up: 962 becomes 960 and 2018 becomes
  // 2020. The maximum stays above the minimum and no higher than 65535.
  const auto minimum = static_cast<uint32_t>(std::max<int64_t>(10 * ((low1 + 5) / 10), 1));
  const auto maximum =
      static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(10 * ((high1 + 5) / 10), minimum + 1), 65535));
  if (!state.has_previous) {
    state.previous_minimum = minimum;
    state.previous_maximum = maximum;
    state.has_previous = true;
    state.hold_counter = 0;
    return {minimum, maximum};
  }
  const int64_t pmin = state.previous_minimum, pmax = state.previous_maximum;
  // The tolerance is 5% of the held span, at least 1, truncated: a span of 100 allows 5.
  const auto tolerance =
      static_cast<int64_t>(std::max(0.05 * static_cast<double>(std::max<int64_t>(pmax - pmin, 1)), 1.0));
  // An agreeing render keeps the held range and resets the count, so disagreement has to be
  // consecutive.
  if (std::llabs(int64_t{minimum} - pmin) <= tolerance && std::llabs(int64_t{maximum} - pmax) <= tolerance) {
    state.hold_counter = 0;
    return {state.previous_minimum, state.previous_maximum};
  }
  // The counter saturates at 255. On the fifth consecutive disagreeing render the new range
  // replaces the held one; until then the held range is returned.
  if (state.hold_counter < 255) ++state.hold_counter;
  if (state.hold_counter >= 5) {
    state.previous_minimum = minimum;
    state.previous_maximum = maximum;
    state.hold_counter = 0;
  }
  return {state.previous_minimum, state.previous_maximum};
}

// The render without its argument checks: a packed little-endian Depth16 frame, a 1024-byte palette.
inline Rendered render(RenderState& state, const uint8_t* frame, uint32_t width, uint32_t height, uint32_t stride,
                       const depth_rendering::DepthRenderOptions& options, const uint8_t* palette) {
  const std::size_t pixels = std::size_t{width} * height;
  state.working.resize(pixels);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Stride is in bytes and each value is little-endian, low byte first; row padding is never
      // read.
      const uint8_t* at = frame + std::size_t{stride} * y + 2 * x;
      state.working[std::size_t{y} * width + x] = static_cast<uint16_t>(at[0] | (at[1] << 8));
    }
  // The filtered copy is swapped into working; scratch keeps the unfiltered values until the next
  // pass overwrites them.
  if (options.spatial_filter && options.spatial_filter_delta_mm != 0) {
    state.scratch.resize(pixels);
    spatial_filter(state.working.data(), width, height, options.spatial_filter_delta_mm, state.scratch.data());
    std::swap(state.working, state.scratch);
  }
  // Filling runs only when enabled with a nonzero radius and delta. It makes at most radius
  // passes, each closing one ring of a hole.
  if (options.hole_filling && options.hole_filling_radius != 0 && options.hole_filling_delta_mm != 0)
    for (uint32_t pass = 0; pass < options.hole_filling_radius; ++pass) {
      // A pass that fills nothing ends the loop without a swap, so working keeps the last changed
      // image.
      if (!hole_fill_pass(state.working, state.scratch, width, height, options.hole_filling_delta_mm)) break;
      std::swap(state.working, state.scratch);
    }
  Rendered out;
  if (options.auto_range) {
    std::tie(out.minimum, out.maximum) = auto_range(state, options);
  } else {
    // The fixed bounds are used as given.
    out.minimum = options.minimum_depth_mm;
    out.maximum = options.maximum_depth_mm;
  }
  // This is recorded after the range is computed, so auto_range sees the mode of the previous
  // render.
  state.last_auto = options.auto_range;
  out.rgba.resize(pixels * 4);
  // The span is at least 1, so equal bounds cannot divide by zero.
  const double span = std::max<double>(static_cast<double>(out.maximum) - static_cast<double>(out.minimum), 1.0);
  for (std::size_t i = 0; i < pixels; ++i) {
    const uint16_t d = state.working[i];
    uint8_t* px = out.rgba.data() + 4 * i;
    // Holes and saturated pixels render opaque black rather than a palette colour.
    if (!valid_depth(d)) {
      px[0] = px[1] = px[2] = 0;
      px[3] = 255;
      continue;
    }
    const double t = std::clamp((static_cast<double>(d) - static_cast<double>(out.minimum)) / span, 0.0, 1.0);
    // Index is round(255t), capped at 255: t = 0.5 gives 127.5, which rounds to 128.
    const auto index = static_cast<uint32_t>(std::min<int64_t>(std::llround(255.0 * t), 255));
    // All four palette bytes are copied, alpha included.
    std::memcpy(px, palette + 4 * index, 4);
  }
  return out;
}

}  // namespace orx::reference
