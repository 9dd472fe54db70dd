// Depth rendering for the live view. The filters run on a copy kept in the session's workspace; the
// automatic range follows the 2nd and 98th percentiles with a margin and only moves after five
// consecutive renders disagree with the range on show, so the colours do not flicker.
#include "depth_rendering/depth_render.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "orx.h"

namespace orx::depth_rendering {
namespace {

using nlohmann::json;

// Parses JSON text and refuses a key repeated in the top-level object.
std::optional<json> parse_without_repeated_keys(std::string_view text) {
  bool repeated = false;
  std::set<std::string> top_keys;
  // The callback returns true for every event, so nothing is dropped; a second occurrence of a
  // top-level key only sets the flag, which makes the whole parse fail.
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Key events at depth 1 are the outermost object's own keys; keys of nested objects are deeper
    // and may repeat.
    if (event == json::parse_event_t::key && depth == 1 && !top_keys.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  // With exceptions off, malformed text or trailing non-white-space text gives a discarded value
  // instead of throwing.
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) return std::nullopt;
  return value;
}

template <class T>
bool read_unsigned(const json& v, T* out) {
  // Only unsigned JSON integers pass: negative numbers, fractions and values above T's maximum are
  // refused, e.g. 70000 for a uint16_t field.
  if (!v.is_number_unsigned()) return false;
  const auto value = v.get<uint64_t>();
  if (value > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(value);
  return true;
}

bool read_bool(const json& v, bool* out) {
  if (!v.is_boolean()) return false;
  *out = v.get<bool>();
  return true;
}

// Reads in kKeys order and stops at the first value of the wrong type or range; the partly written
// options are then dropped by the caller.
bool read_option_values(const json* values[8], DepthRenderOptions* o) {
  return read_bool(*values[0], &o->auto_range) && read_unsigned(*values[1], &o->minimum_depth_mm) &&
         read_unsigned(*values[2], &o->maximum_depth_mm) && read_bool(*values[3], &o->spatial_filter) &&
         read_unsigned(*values[4], &o->spatial_filter_delta_mm) && read_bool(*values[5], &o->hole_filling) &&
         read_unsigned(*values[6], &o->hole_filling_radius) && read_unsigned(*values[7], &o->hole_filling_delta_mm);
}

// llround rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
int64_t round_half_away(double v) {
  return static_cast<int64_t>(std::llround(v));
}

// The first depth values whose cumulative counts reach `low_target` and `high_target` (low <= high),
// found in one walk up the histogram.
std::pair<uint32_t, uint32_t> percentiles(const std::vector<uint32_t>& histogram, uint64_t low_target,
                                          uint64_t high_target) {
  uint32_t low = 65535;
  bool low_found = false;
  uint64_t sum = 0;
  for (uint32_t v = 0; v < histogram.size(); ++v) {
    sum += histogram[v];
    if (!low_found && sum >= low_target) low = v, low_found = true;
    // high_target is never below low_target, so low is already set when this returns.
    if (sum >= high_target) return {low, v};
  }
  return {low, 65535};
}

std::pair<uint32_t, uint32_t> candidate_range(const std::vector<uint32_t>& histogram, uint64_t n) {
  // Example with n = 1000 valid samples: targets 20 and 980; p2 = 503 and p98 = 1497 give spread
  // 994, margin 50, bounds 453 and 1547, then 450 and 1550 after rounding to tens.
  const uint64_t low_target = std::max<int64_t>(round_half_away(0.02 * static_cast<double>(n)), 1);
  const uint64_t high_target = std::max<int64_t>(round_half_away(0.98 * static_cast<double>(n)), 1);
  const auto [low_value, high_value] = percentiles(histogram, low_target, high_target);
  const int64_t p2 = low_value, p98 = high_value;
  const int64_t spread = std::max<int64_t>(p98 - p2, 1);
  const int64_t margin = std::max<int64_t>(round_half_away(0.05 * static_cast<double>(spread)), 1);
  int64_t low = std::max<int64_t>(p2 - margin, 0);
  int64_t high = p98 + margin;
  // A range under about 100 mm is widened to 100 mm around its middle, e.g. p2 = p98 = 800 gives
  // 799..801, then 750..850; near zero the low end stops at 0.
  if (high <= low + 100) {
    const int64_t mid = (low + high) / 2;
    low = std::max<int64_t>(mid - 50, 0);
    high = mid + 50;
  }
  // A low bound of 0 becomes 1 so that no-depth value 0 never sits inside the range; capping at
  // 65530 leaves room above for the maximum.
  const int64_t low1 = low == 0 ? 1 : std::min<int64_t>(low, 65530);
  const int64_t high1 = high > low1 ? std::min<int64_t>(high, 65535) : low1 + 1;
  // (v + 5) / 10 * 10 rounds to the nearest ten, halves up: 455 gives 460; the minimum stays at
  // least 1.
  int64_t minimum = std::max<int64_t>(10 * ((low1 + 5) / 10), 1);
  int64_t maximum = 10 * ((high1 + 5) / 10);
  // Keeps the maximum above the minimum and within 16 bits: 65535 would round to 65540 and is
  // pulled back.
  maximum = std::min<int64_t>(std::max(maximum, minimum + 1), 65535);
  return {static_cast<uint32_t>(minimum), static_cast<uint32_t>(maximum)};
}

std::pair<uint32_t, uint32_t> auto_range(DepthRenderState& state, const DepthRenderOptions& options,
                                         std::size_t pixels) {
  // After a fixed-range render the hysteresis is forgotten, so the first automatic render shows
  // its candidate at once.
  if (!state.last_auto) {
    state.previous_minimum = state.previous_maximum = 0;
    state.has_previous = false;
    state.hold_counter = 0;
  }
  // Count every sample without a branch, then take the two no-depth values back out.
  std::fill(state.histogram.begin(), state.histogram.end(), 0u);
  uint32_t* histogram = state.histogram.data();
  const uint16_t* working = state.working.data();
  // Any 16-bit sample is a valid index, as the histogram holds 65536 counters.
  for (std::size_t i = 0; i < pixels; ++i) ++histogram[working[i]];
  // Samples counted at 0 and 65535 are subtracted, leaving only samples with depth.
  const uint64_t n = pixels - histogram[0] - histogram[65535];
  histogram[0] = histogram[65535] = 0;
  // With fewer than 64 depth samples the range on show stays; with none yet the configured bounds
  // are used, clamped so 1 <= minimum < maximum <= 65535, e.g. 0 and 0 give 1 and 2.
  if (n < 64) {
    if (state.has_previous) return {state.previous_minimum, state.previous_maximum};
    const uint32_t minimum = std::clamp<uint32_t>(options.minimum_depth_mm, 1, 65534);
    uint32_t maximum = std::min<uint32_t>(options.maximum_depth_mm, 65535);
    if (maximum <= minimum) maximum = minimum + 1;
    return {minimum, maximum};
  }
  const auto [minimum, maximum] = candidate_range(state.histogram, n);
  if (!state.has_previous) {
    state.previous_minimum = minimum;
    state.previous_maximum = maximum;
    state.has_previous = true;
    state.hold_counter = 0;
    return {minimum, maximum};
  }
  const int64_t pmin = state.previous_minimum, pmax = state.previous_maximum;
  // Five per cent of the shown span, at least 1, truncated: for 450..1550 it is 55, so a candidate
  // of 480..1560 counts as agreeing.
  const auto tolerance =
      static_cast<int64_t>(std::max(0.05 * static_cast<double>(std::max<int64_t>(pmax - pmin, 1)), 1.0));
  if (std::llabs(int64_t{minimum} - pmin) <= tolerance && std::llabs(int64_t{maximum} - pmax) <= tolerance) {
    state.hold_counter = 0;
    return {state.previous_minimum, state.previous_maximum};
  }
  // The counter rises by one per disagreeing render and returns to 0 on an agreeing one; the fifth
  // disagreement in a row installs that render's candidate, while the four before still show the
  // old range.
  if (state.hold_counter < 255) ++state.hold_counter;
  if (state.hold_counter >= 5) {
    state.previous_minimum = minimum;
    state.previous_maximum = maximum;
    state.hold_counter = 0;
  }
  return {state.previous_minimum, state.previous_maximum};
}

bool no_depth(uint16_t d) {
  // Adding one in 16 bits wraps 65535 to 0 and takes 0 to 1, so only those two values land at or
  // below 1.
  return static_cast<uint16_t>(d + 1) <= 1;
}  // 0 or 65535

// The median of a hole's valid neighbours, when they number two or more and agree within `delta`.
// Neighbours without depth become 0 and sort to the front, so after sorting all eight the n valid
// ones fill positions 8 - n to 7: a fixed, branch-free network instead of a sort of n values.
bool fill_hole(const uint16_t* neighbours, int count, uint32_t delta, uint16_t* out) {
  uint16_t v[8] = {};
  int n = 0;
  for (int i = 0; i < count; ++i) {
    const bool valid = !no_depth(neighbours[i]);
    v[i] = valid ? neighbours[i] : 0;
    n += valid;
  }
  // A hole with fewer than two valid neighbours stays a hole in this pass.
  if (n < 2) return false;
  auto cmp = [&v](int a, int b) {
    const uint16_t lo = std::min(v[a], v[b]);
    v[b] = std::max(v[a], v[b]);
    v[a] = lo;
  };
  cmp(0, 2), cmp(1, 3), cmp(4, 6), cmp(5, 7);
  cmp(0, 4), cmp(1, 5), cmp(2, 6), cmp(3, 7);
  cmp(0, 1), cmp(2, 3), cmp(4, 5), cmp(6, 7);
  cmp(2, 4), cmp(3, 5);
  cmp(1, 4), cmp(3, 6);
  cmp(1, 2), cmp(3, 4), cmp(5, 6);
  // v[8 - n] is the smallest valid neighbour and v[7] the largest; a spread above delta leaves the
  // hole unfilled.
  if (uint32_t{v[7]} - v[8 - n] > delta) return false;
  *out = v[8 - n + n / 2];
  return true;
}

// Whether any of the sixteen samples from `p` is 0 or 65535: four samples per 64-bit word, a lane of
// w or of ~w that is zero sets its top bit in (x - 0x0001...) & ~x, and no other lane's does.
bool any_no_depth16(const uint16_t* p) {
  constexpr uint64_t kOnes = 0x0001000100010001ull, kTops = 0x8000800080008000ull;
  uint64_t found = 0;
  for (int i = 0; i < 4; ++i) {
    uint64_t w;
    // memcpy reads the four samples as one word without an aligned or type-punned access.
    std::memcpy(&w, p + 4 * i, sizeof w);
    found |= ((w - kOnes) & ~w) | ((~w - kOnes) & w);
  }
  return (found & kTops) != 0;
}

// One hole-filling pass from `working` into `scratch`; true when a pixel changed. Holes are few, so
// the scan skips sixteen valid pixels at a time.
bool hole_fill_pass(const std::vector<uint16_t>& working, std::vector<uint16_t>& scratch, uint32_t width,
                    uint32_t height, uint32_t delta) {
  // Unchanged pixels carry over, and reading only working means a pixel filled in this pass feeds
  // its neighbours in the next pass, not this one.
  std::memcpy(scratch.data(), working.data(), working.size() * sizeof(uint16_t));
  bool changed = false;
  for (uint32_t y = 0; y < height; ++y) {
    const uint16_t* row = working.data() + std::size_t{y} * width;
    const uint16_t* up = y > 0 ? row - width : nullptr;
    const uint16_t* down = y + 1 < height ? row + width : nullptr;
    uint16_t* out = scratch.data() + std::size_t{y} * width;
    for (uint32_t x = 0; x < width; ++x) {
      // Only while all sixteen samples lie in this row; x += 15 plus the loop's ++x moves on
      // sixteen pixels.
      if (x + 16 <= width && !any_no_depth16(row + x)) {
        x += 15;
        continue;
      }
      if (!no_depth(row[x])) continue;
      uint16_t neighbours[8];
      int count = 0;
      // Neighbours are collected row above, row below, then left and right; an edge pixel has five
      // and a corner three, never more than eight.
      const bool has_left = x > 0, has_right = x + 1 < width;
      for (const uint16_t* line : {up, down}) {
        if (!line) continue;
        if (has_left) neighbours[count++] = line[x - 1];
        neighbours[count++] = line[x];
        if (has_right) neighbours[count++] = line[x + 1];
      }
      if (has_left) neighbours[count++] = row[x - 1];
      if (has_right) neighbours[count++] = row[x + 1];
      if (fill_hole(neighbours, count, delta, &out[x])) changed = true;
    }
  }
  return changed;
}

// Fills `state.colour_lut` with the RGBA word of every depth value for this range and palette; kept
// from render to render while the range and the palette stay the same.
void prepare_colour_lut(DepthRenderState& state, uint32_t minimum, uint32_t maximum, const uint8_t* palette) {
  // Rebuilt only when the range or the palette bytes differ from the last build, or on the first
  // render.
  if (state.colour_lut.size() == 65536 && state.lut_minimum == minimum && state.lut_maximum == maximum &&
      std::memcmp(state.lut_palette.data(), palette, state.lut_palette.size()) == 0)
    return;
  state.colour_lut.resize(65536);
  uint32_t entries[256];
  // The palette is read as 256 words in memory order, so copying a word back out yields the
  // palette's own four bytes.
  std::memcpy(entries, palette, sizeof entries);
  // t = (d - minimum) / span limited to 0..1, index = round(255 t): every depth at or below the
  // minimum takes entry 0, every depth at or above the maximum entry 255.
  const double span = std::max<double>(static_cast<double>(maximum) - static_cast<double>(minimum), 1.0);
  const uint32_t first = std::min<uint32_t>(minimum, 65535), last = std::min<uint32_t>(maximum, 65535);
  uint32_t* lut = state.colour_lut.data();
  for (uint32_t d = 0; d < 65536; ++d) {
    uint32_t index;
    if (d <= first) {
      index = 0;
    } else if (d >= last) {
      index = 255;
    } else {
      // Example for 450..1550: span 1100, depth 1000 gives t = 0.5 and entry round(127.5) = 128.
      const double t = std::clamp((static_cast<double>(d) - static_cast<double>(minimum)) / span, 0.0, 1.0);
      index = static_cast<uint32_t>(std::min<int64_t>(round_half_away(255.0 * t), 255));
    }
    lut[d] = entries[index];
  }
  static constexpr uint8_t kNoDepth[4] = {0, 0, 0, 255};
  // Depths 0 and 65535 become opaque black whatever the palette, overriding the entries chosen in
  // the loop.
  std::memcpy(&lut[0], kNoDepth, 4);
  std::memcpy(&lut[65535], kNoDepth, 4);
  state.lut_minimum = minimum;
  state.lut_maximum = maximum;
  std::memcpy(state.lut_palette.data(), palette, state.lut_palette.size());
}

std::string sdk_filter_text(orx_status status) {
  const char* last = orx_get_last_error();
  // The SDK's last error text when it has any, else the numeric status.
  std::string inner = last && *last ? std::string(last) : "SDK status " + std::to_string(static_cast<uint32_t>(status));
  return "SDK depth filter failed: " + inner;
}

}  // namespace

std::optional<DepthRenderOptions> parse_depth_render_options(std::string_view json_text) {
  const auto parsed = parse_without_repeated_keys(json_text);
  if (!parsed) return std::nullopt;
  static constexpr const char* kKeys[8] = {"autoRange",         "minimumDepthMm",       "maximumDepthMm",
                                           "spatialFilter",     "spatialFilterDeltaMm", "holeFilling",
                                           "holeFillingRadius", "holeFillingDeltaMm"};
  const json* values[8];
  // The object form needs all eight keys and ignores others; the array form takes the eight values
  // by position in kKeys order; any other shape or array length fails.
  if (parsed->is_object()) {
    for (int i = 0; i < 8; ++i) {
      const auto it = parsed->find(kKeys[i]);
      if (it == parsed->end()) return std::nullopt;
      values[i] = &*it;
    }
  } else if (parsed->is_array() && parsed->size() == 8) {
    for (int i = 0; i < 8; ++i) values[i] = &(*parsed)[static_cast<std::size_t>(i)];
  } else {
    return std::nullopt;
  }
  DepthRenderOptions options;
  if (!read_option_values(values, &options)) return std::nullopt;
  return options;
}

std::optional<std::vector<uint8_t>> parse_depth_palette(std::string_view json_text) {
  // Only an array passes, so repeated keys need no check; any length is accepted here, and the
  // render refuses a palette under 1024 bytes.
  const json parsed = json::parse(json_text.begin(), json_text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(parsed.size());
  for (const json& v : parsed) {
    uint8_t b = 0;
    if (!read_unsigned(v, &b)) return std::nullopt;
    bytes.push_back(b);
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> named_depth_palette(std::string_view name) {
  using Stop = std::array<double, 3>;
  static const std::vector<Stop> turbo = {{48, 18, 59},   {50, 91, 197},  {35, 171, 216}, {51, 219, 137},
                                          {245, 232, 56}, {239, 101, 35}, {122, 4, 3}};
  static const std::vector<Stop> viridis = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
  static const std::vector<Stop> magma = {{0, 0, 4},      {59, 15, 112},   {140, 41, 129},
                                          {221, 73, 104}, {253, 159, 109}, {252, 253, 191}};
  const std::vector<Stop>* stops = name == "turbo"     ? &turbo
                                   : name == "viridis" ? &viridis
                                   : name == "magma"   ? &magma
                                                       : nullptr;
  if (!stops) return std::nullopt;
  // The same double arithmetic as the front end's, so both give the same bytes.
  const std::size_t n = stops->size();
  std::vector<uint8_t> palette(1024);
  for (int i = 0; i < 256; ++i) {
    // Entry 0 samples position 1, the map's last stop; entry 255 samples position 0, its first.
    const double p = std::clamp(1.0 - i / 255.0, 0.0, 1.0);
    const double f = p * static_cast<double>(n - 1);
    // k is capped at n - 2 so that position 1 uses the last segment with t = 1; for turbo, i = 0
    // gives f = 6, k = 5 and stop 6.
    const std::size_t k = std::min(n - 2, static_cast<std::size_t>(std::floor(f)));
    const double t = f - static_cast<double>(k);
    for (int c = 0; c < 3; ++c) {
      const double a = (*stops)[k][c], b = (*stops)[k + 1][c];
      // floor(x + 0.5) rounds halves up.
      palette[4 * i + c] = static_cast<uint8_t>(std::floor(a + (b - a) * t + 0.5));
    }
    palette[4 * i + 3] = 255;
  }
  return palette;
}

std::variant<RenderedDepthRgba, DepthFilterError> render_depth_rgba(DepthRenderState& state, const Depth16Image& image,
                                                                    const DepthRenderOptions& options,
                                                                    const uint8_t* palette, std::size_t palette_size) {
  // Checks run palette, range, geometry; the first failure is returned and the state is left
  // untouched.
  if (!palette || palette_size < 1024)
    return DepthFilterError{DepthFilterErrorKind::PaletteTooShort, kDepthPaletteText};
  // Only a fixed range is checked; an automatic range ignores the configured bounds except in its
  // fallback.
  if (!options.auto_range &&
      !(options.minimum_depth_mm < options.maximum_depth_mm && options.maximum_depth_mm <= 65535))
    return DepthFilterError{DepthFilterErrorKind::RangeInvalid, kDepthRangeText};
  const uint32_t width = image.width, height = image.height;
  const uint64_t row_bytes = 2ull * width;
  // The stride and height are device-reported 32-bit values: their product is taken in 64 bits.
  if (width == 0 || height == 0 || image.stride < row_bytes || !image.bytes ||
      image.size < uint64_t{image.stride} * height)
    return DepthFilterError{DepthFilterErrorKind::PayloadGeometry, kDepthPayloadGeometryText};

  const std::size_t pixels = std::size_t{width} * height;
  state.working.resize(pixels);
  // Rows are packed into working at exactly width samples each, dropping any stride padding.
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = image.bytes + std::size_t{image.stride} * y;
    uint16_t* out = state.working.data() + std::size_t{y} * width;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, row, row_bytes);
    } else {
      // On a big-endian host each sample is assembled low byte first.
      for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
    }
  }

  // A delta of 0 skips the SDK filter; its output goes into scratch and the swap makes it the
  // working image.
  if (options.spatial_filter && options.spatial_filter_delta_mm != 0) {
    state.scratch.resize(pixels);
    const orx_status status =
        orx_depth_spatial_filter(state.working.data(), width, height, options.spatial_filter_delta_mm,
                                 state.scratch.data(), state.scratch.size());
    // On a nonzero status the render ends with the SDK's error; working still holds the unfiltered
    // copy.
    if (static_cast<uint32_t>(status) != 0)
      return DepthFilterError{DepthFilterErrorKind::SdkFilter, sdk_filter_text(status)};
    std::swap(state.working, state.scratch);
  }

  if (options.hole_filling && options.hole_filling_radius != 0 && options.hole_filling_delta_mm != 0) {
    state.scratch.resize(pixels);
    // Up to radius passes, stopping at the first that changes nothing; the swap follows only a
    // changing pass, so working always holds the latest result.
    for (uint32_t pass = 0; pass < options.hole_filling_radius; ++pass) {
      if (!hole_fill_pass(state.working, state.scratch, width, height, options.hole_filling_delta_mm)) break;
      std::swap(state.working, state.scratch);
    }
  }

  uint32_t minimum, maximum;
  if (options.auto_range) {
    std::tie(minimum, maximum) = auto_range(state, options, pixels);
  } else {
    minimum = options.minimum_depth_mm;
    maximum = options.maximum_depth_mm;
  }
  // Recorded after the range is chosen, so the next automatic render knows whether this one was
  // fixed.
  state.last_auto = options.auto_range;

  RenderedDepthRgba out;
  out.minimum = minimum;
  out.maximum = maximum;
  out.auto_range = options.auto_range;
  // The first 16 bytes stay zero here and become the header in encode_depth_rgba_payload.
  out.buffer.resize(kDepthRgbaHeaderBytes + pixels * 4);

  prepare_colour_lut(state, minimum, maximum, palette);
  const uint32_t* lut = state.colour_lut.data();
  const uint16_t* working = state.working.data();
  uint8_t* px = out.buffer.data() + kDepthRgbaHeaderBytes;
  // One table lookup and one 4-byte copy per pixel, in working's row order.
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(px + 4 * i, &lut[working[i]], 4);
  return out;
}

std::vector<uint8_t> encode_depth_rgba_payload(RenderedDepthRgba rendered) {
  std::vector<uint8_t> payload = std::move(rendered.buffer);
  // An empty or short buffer still gets a full header.
  if (payload.size() < kDepthRgbaHeaderBytes) payload.resize(kDepthRgbaHeaderBytes);
  auto put32 = [&](std::size_t at, uint32_t v) {
    // Written byte by byte, low byte first, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::memcpy(payload.data(), "ORXR", 4);
  payload[4] = 1;  // version 1, little-endian
  payload[5] = 0;
  payload[6] = rendered.auto_range ? 1 : 0;  // flags: bit 0 automatic range
  payload[7] = 0;
  // Minimum in bytes 8 to 11, maximum in 12 to 15, filling the 16 header bytes.
  put32(8, rendered.minimum);
  put32(12, rendered.maximum);
  return payload;
}

}  // namespace orx::depth_rendering
