// Rendering of a Depth16 frame into the "ORXR" RGBA8 payload: optional spatial filter and hole
// filling on a copy, a fixed or automatic colour range with hysteresis, and a 256-entry palette.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"

namespace orx::depth_rendering {

struct DepthRenderOptions {
  bool auto_range = false;
  uint32_t minimum_depth_mm = 0;
  uint32_t maximum_depth_mm = 0;
  bool spatial_filter = false;
  uint16_t spatial_filter_delta_mm = 0;
  bool hole_filling = false;
  uint16_t hole_filling_radius = 0;
  uint16_t hole_filling_delta_mm = 0;
};

// Reads the JSON object (all eight keys, no repeated key, other keys ignored) or the array of the eight
// values; trailing text other than white space fails. Absent on any error.
std::optional<DepthRenderOptions> parse_depth_render_options(std::string_view json_text);
// Reads a JSON array of integers 0 to 255 into bytes; absent on any error.
std::optional<std::vector<uint8_t>> parse_depth_palette(std::string_view json_text);
// The 1024-byte palette of a colour map the front end offers ("turbo", "viridis", "magma"), built as it
// builds them: entry i is the map's colour at 1 - i / 255 (entry 0 its last stop), alpha 255. Absent for
// any other name.
std::optional<std::vector<uint8_t>> named_depth_palette(std::string_view name);

// The workspace of one session's renders, reused from render to render so that a render only
// allocates its output; the automatic range's hysteresis lives here too.
struct DepthRenderState {
  std::vector<uint16_t> working;
  std::vector<uint16_t> scratch;
  std::vector<uint32_t> histogram = std::vector<uint32_t>(65536, 0);
  uint32_t previous_minimum = 0;
  uint32_t previous_maximum = 0;
  bool has_previous = false;
  uint8_t hold_counter = 0;
  bool last_auto = false;
  // RGBA word by depth value for the range and palette it was built for.
  std::vector<uint32_t> colour_lut;
  uint32_t lut_minimum = 0;
  uint32_t lut_maximum = 0;
  std::array<uint8_t, 1024> lut_palette{};
};

// The workspace of the newest session: another session's first render starts from a fresh one.
// Renders take turns on it.
struct DepthRenderWorkspace {
  struct Entry {
    uint64_t session_id = 0;
    DepthRenderState state;
  };
  base::Guarded<Entry> entry;
};

struct Depth16Image {
  const uint8_t* bytes = nullptr;
  std::size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

inline constexpr std::size_t kDepthRgbaHeaderBytes = 16;

struct RenderedDepthRgba {
  // The payload's header room, then width x height x 4 pixel bytes, rows top to bottom: the render
  // writes straight into the buffer that becomes the payload, so a render allocates once.
  std::vector<uint8_t> buffer;
  uint32_t minimum = 0;
  uint32_t maximum = 0;
  bool auto_range = false;

  const uint8_t* pixels() const { return buffer.data() + kDepthRgbaHeaderBytes; }
  std::size_t pixel_bytes() const { return buffer.size() - kDepthRgbaHeaderBytes; }
};

enum class DepthFilterErrorKind { PayloadGeometry, RangeInvalid, PaletteTooShort, SdkFilter };

struct DepthFilterError {
  DepthFilterErrorKind kind;
  std::string text;
};

inline constexpr const char* kDepthPayloadGeometryText =
    "Depth16 payload does not match its profile stride and geometry";
inline constexpr const char* kDepthRangeText = "depth display range must satisfy 0 < minimum < maximum <= 65535";
inline constexpr const char* kDepthRenderNeedsDepthText = "rendered depth requires a Depth16 stream frame";
inline constexpr const char* kDepthPaletteText = "depth display palette must contain 256 RGBA entries";

// Renders under the caller's lock of `state`. Checks run palette, range, geometry in that order.
std::variant<RenderedDepthRgba, DepthFilterError> render_depth_rgba(DepthRenderState& state, const Depth16Image& image,
                                                                    const DepthRenderOptions& options,
                                                                    const uint8_t* palette, std::size_t palette_size);

// "ORXR", version 1, flags (bit 0: auto range), minimum, maximum, then the pixels; the render's
// buffer becomes the payload.
std::vector<uint8_t> encode_depth_rgba_payload(RenderedDepthRgba rendered);

}  // namespace orx::depth_rendering