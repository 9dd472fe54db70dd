// Depth rendering: option and palette parsing, check order, hole filling, automatic range with its
// hysteresis, colouring and the "ORXR" payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "depth_rendering/depth_render.h"

namespace {

using orx::depth_rendering::Depth16Image;
using orx::depth_rendering::DepthFilterError;
using orx::depth_rendering::DepthFilterErrorKind;
using orx::depth_rendering::DepthRenderOptions;
using orx::depth_rendering::DepthRenderState;
using orx::depth_rendering::RenderedDepthRgba;

// A packed little-endian depth frame with optional row padding; every byte outside the written
// values stays 0xEE.
struct Frame {
  uint32_t width, height, stride;
  std::vector<uint8_t> bytes;
  explicit Frame(uint32_t w, uint32_t h, uint16_t fill = 0, uint32_t pad = 0)
      : width(w), height(h), stride(2 * w + pad), bytes(std::size_t{stride} * h, 0xEE) {
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) set(x, y, fill);
  }
  void set(uint32_t x, uint32_t y, uint16_t v) {
    bytes[std::size_t{stride} * y + 2 * x] = static_cast<uint8_t>(v);
    bytes[std::size_t{stride} * y + 2 * x + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The view points into bytes, so the Frame must outlive any render that uses it.
  Depth16Image image() const { return {bytes.data(), bytes.size(), width, height, stride}; }
};

// Palette entry i is (i, 255 - i, 7, 200): every index is recognisable in the output.
std::vector<uint8_t> ramp_palette() {
  std::vector<uint8_t> p(1024);
  for (int i = 0; i < 256; ++i) {
    p[4 * i] = static_cast<uint8_t>(i);
    p[4 * i + 1] = static_cast<uint8_t>(255 - i);
    p[4 * i + 2] = 7;
    p[4 * i + 3] = 200;
  }
  return p;
}

// Only the two bounds are set; every other option keeps its DepthRenderOptions default.
DepthRenderOptions fixed(uint32_t minimum, uint32_t maximum) {
  DepthRenderOptions o;
  o.minimum_depth_mm = minimum;
  o.maximum_depth_mm = maximum;
  return o;
}

DepthRenderOptions automatic(uint32_t minimum = 300, uint32_t maximum = 4000) {
  DepthRenderOptions o = fixed(minimum, maximum);
  o.auto_range = true;
  return o;
}

std::variant<RenderedDepthRgba, DepthFilterError> render(DepthRenderState& state, const Frame& f,
                                                         const DepthRenderOptions& o,
                                                         const std::vector<uint8_t>& palette = ramp_palette()) {
  return orx::depth_rendering::render_depth_rgba(state, f.image(), o, palette.data(), palette.size());
}

// A failure is recorded with its text before std::get, which then throws because the variant holds
// the error.
RenderedDepthRgba ok(std::variant<RenderedDepthRgba, DepthFilterError> r) {
  if (auto* e = std::get_if<DepthFilterError>(&r)) ADD_FAILURE() << e->text;
  return std::get<RenderedDepthRgba>(std::move(r));
}

TEST(RenderOptions, ParsesObjectAndArrayAndRejectsBadForms) {
  const std::string good =
      R"({"autoRange":true,"minimumDepthMm":300,"maximumDepthMm":4000,"spatialFilter":false,)"
      R"("spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":65535,"extra":[1]})";
  const auto parsed = orx::depth_rendering::parse_depth_render_options(good);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->auto_range);
  EXPECT_EQ(parsed->maximum_depth_mm, 4000u);
  EXPECT_EQ(parsed->hole_filling_delta_mm, 65535);
  // The array form takes the eight values in field order, and trailing whitespace is accepted.
  EXPECT_TRUE(orx::depth_rendering::parse_depth_render_options("[false,0,5000,true,10,false,0,0]  "));

  // In order, the rejects are: a missing key, a number given as a boolean, a negative, a fraction,
  // a value above 32 bits, a delta above 16 bits, a duplicate key, trailing text, arrays of seven
  // and nine values, and non-JSON.
  const char* bad[] = {
      R"({"autoRange":true,"minimumDepthMm":300,"maximumDepthMm":4000,"spatialFilter":false,"spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2})",
      R"({"autoRange":1,"minimumDepthMm":300,"maximumDepthMm":4000,"spatialFilter":false,"spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"minimumDepthMm":-1,"maximumDepthMm":4000,"spatialFilter":false,"spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"minimumDepthMm":1.5,"maximumDepthMm":4000,"spatialFilter":false,"spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"minimumDepthMm":0,"maximumDepthMm":4294967296,"spatialFilter":false,"spatialFilterDeltaMm":20,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"minimumDepthMm":0,"maximumDepthMm":1,"spatialFilter":false,"spatialFilterDeltaMm":65536,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"autoRange":false,"minimumDepthMm":0,"maximumDepthMm":1,"spatialFilter":false,"spatialFilterDeltaMm":1,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5})",
      R"({"autoRange":true,"minimumDepthMm":0,"maximumDepthMm":1,"spatialFilter":false,"spatialFilterDeltaMm":1,"holeFilling":true,"holeFillingRadius":2,"holeFillingDeltaMm":5} x)",
      "[false,0,5000,true,10,false,0]",
      "[false,0,5000,true,10,false,0,0,0]",
      "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(orx::depth_rendering::parse_depth_render_options(text)) << text;

  // A palette parses as any array of integers from 0 to 255; its length is not checked here.
  EXPECT_EQ(orx::depth_rendering::parse_depth_palette("[0, 255, 7]"), (std::vector<uint8_t>{0, 255, 7}));
  for (const char* text : {"[256]", "[-1]", "[1.5]", "{}", "[\"1\"]"})
    EXPECT_FALSE(orx::depth_rendering::parse_depth_palette(text)) << text;
}

// The named palettes are the front end's: entry 0 the map's last stop, entry 255 its first, and the
// entries between as the front end computes them.
TEST(NamedPalettes, MatchTheFrontEndsColourMaps) {
  struct Entry {
    const char* map;
    int index;
    uint8_t r, g, b;
  };
  const Entry entries[] = {
      {"turbo", 0, 122, 4, 3},        {"turbo", 64, 242, 167, 46}, {"turbo", 128, 51, 218, 138},
      {"turbo", 192, 43, 130, 206},   {"turbo", 255, 48, 18, 59},  {"viridis", 0, 253, 231, 37},
      {"viridis", 128, 33, 145, 140}, {"viridis", 255, 68, 1, 84}, {"magma", 0, 252, 253, 191},
      {"magma", 128, 180, 57, 117},   {"magma", 255, 0, 0, 4},
  };
  for (const Entry& e : entries) {
    const auto palette = orx::depth_rendering::named_depth_palette(e.map);
    ASSERT_TRUE(palette) << e.map;
    ASSERT_EQ(palette->size(), 1024u);
    const auto at = static_cast<std::size_t>(4 * e.index);
    EXPECT_EQ((std::vector<uint8_t>(palette->begin() + at, palette->begin() + at + 4)),
              (std::vector<uint8_t>{e.r, e.g, e.b, 255}))
        << e.map << " entry " << e.index;
  }
  // Names match exactly: case matters and no whitespace is trimmed.
  for (const char* name : {"", "Turbo", "plasma", "turbo "})
    EXPECT_FALSE(orx::depth_rendering::named_depth_palette(name)) << name;
}

// Each case is valid except in its own field and one field checked before it, which fixes the
// order: palette size, then range, then payload geometry.
TEST(RenderChecks, OrderAndTexts) {
  DepthRenderState state;
  const Frame frame(4, 4, 1000);
  struct Case {
    const char* name;
    DepthRenderOptions options;
    std::size_t palette_size;
    Frame frame;
    DepthFilterErrorKind kind;
  };
  Frame short_payload(4, 4, 1000);
  // The payload is one byte short of stride times height.
  short_payload.bytes.pop_back();
  Frame narrow_stride(4, 4, 1000);
  // A stride of 7 is below the 8 bytes that a 4-pixel row needs.
  narrow_stride.stride = 7;
  const Case cases[] = {
      {"1023-byte palette before a bad range", fixed(5000, 5000), 1023, frame, DepthFilterErrorKind::PaletteTooShort},
      {"equal bounds", fixed(5000, 5000), 1024, frame, DepthFilterErrorKind::RangeInvalid},
      {"maximum above 65535", fixed(0, 65536), 1024, frame, DepthFilterErrorKind::RangeInvalid},
      {"short payload", fixed(0, 5000), 1024, short_payload, DepthFilterErrorKind::PayloadGeometry},
      {"stride below twice the width", fixed(0, 5000), 1024, narrow_stride, DepthFilterErrorKind::PayloadGeometry},
      {"zero width", fixed(0, 5000), 1024, Frame(0, 4), DepthFilterErrorKind::PayloadGeometry},
  };
  const auto palette = ramp_palette();
  for (const Case& c : cases) {
    auto r = orx::depth_rendering::render_depth_rgba(state, c.frame.image(), c.options, palette.data(), c.palette_size);
    ASSERT_TRUE(std::holds_alternative<DepthFilterError>(r)) << c.name;
    EXPECT_EQ(std::get<DepthFilterError>(r).kind, c.kind) << c.name;
  }
  auto r = render(state, frame, fixed(5000, 5000));
  // The range error text is compared exactly.
  EXPECT_EQ(std::get<DepthFilterError>(r).text, "depth display range must satisfy 0 < minimum < maximum <= 65535");
  // Automatic range does not check the fixed bounds; a fixed minimum of 0 is accepted.
  ok(render(state, frame, automatic(5000, 5000)));
  // The fixed minimum of 0 is accepted.
  ok(render(state, frame, fixed(0, 5000)));
}

TEST(RenderColour, PaletteIndexAndPadding) {
  DepthRenderState state;
  // Six bytes of 0xEE pad each row, so the render must step by the stride.
  Frame f(4, 1, 0, /*pad=*/6);
  f.set(0, 0, 1000);  // at the minimum: entry 0
  f.set(1, 0, 2000);  // at the maximum: entry 255
  f.set(2, 0, 65535);
  f.set(3, 0, 1500);  // t = 0.5: 127.5 rounds to 128
  const RenderedDepthRgba out = ok(render(state, f, fixed(1000, 2000)));
  ASSERT_EQ(out.pixel_bytes(), 16u);
  // Expected output: ramp entry 0, entry 255, opaque black for the saturated pixel, then entry
  // 128.
  const uint8_t want[16] = {0, 255, 7, 200, 255, 0, 7, 200, 0, 0, 0, 255, 128, 127, 7, 200};
  EXPECT_EQ(0, std::memcmp(out.pixels(), want, 16));
  EXPECT_EQ(out.minimum, 1000u);
  EXPECT_EQ(out.maximum, 2000u);
  EXPECT_FALSE(out.auto_range);

  const auto payload = orx::depth_rendering::encode_depth_rgba_payload(out);
  ASSERT_EQ(payload.size(), 32u);
  // The header holds "ORXR", four bytes of which byte 6 carries the automatic-range flag, then the
  // minimum 1000 (0x03E8) and maximum 2000 (0x07D0) little-endian; the pixels follow.
  const uint8_t header[16] = {'O', 'R', 'X', 'R', 1, 0, 0, 0, 0xE8, 3, 0, 0, 0xD0, 7, 0, 0};
  EXPECT_EQ(0, std::memcmp(payload.data(), header, 16));
  EXPECT_EQ(0, std::memcmp(payload.data() + 16, want, 16));
}

TEST(RenderHoleFilling, PassesAndDelta) {
  struct Case {
    const char* name;
    std::vector<uint16_t> neighbours;  // the 3x3 block around a hole at the centre, row by row
    uint16_t delta;
    uint16_t want;
  };
  const Case cases[] = {
      {"one neighbour stays a hole", {1000, 0, 0, 0, 0, 0, 0, 0, 0}, 100, 0},
      {"two within delta take the larger", {1000, 0, 0, 0, 0, 0, 0, 0, 1100}, 100, 1100},
      {"two beyond delta", {1000, 0, 0, 0, 0, 0, 0, 0, 1100}, 99, 0},
      {"65535 is not a value", {1000, 65535, 0, 0, 0, 0, 0, 0, 1010}, 100, 1010},
  };
  for (const Case& c : cases) {
    DepthRenderState state;
    Frame f(3, 3);
    // The block is row-major, so the hole is index 4, at (1, 1).
    for (uint32_t i = 0; i < 9; ++i) f.set(i % 3, i / 3, c.neighbours[i]);
    DepthRenderOptions o = fixed(0, 2000);
    o.hole_filling = true;
    o.hole_filling_radius = 1;
    o.hole_filling_delta_mm = c.delta;
    ok(render(state, f, o));
    // state.working exposes the depth after filling.
    EXPECT_EQ(state.working[4], c.want) << c.name;
  }
  // A hole grows shut from its rim, one ring per pass; a pass that changes nothing ends the filling.
  DepthRenderState state;
  // A 5x5 frame at 1000 with a 3x3 hole in the middle.
  Frame ring(5, 5, 1000);
  for (uint32_t y = 1; y < 4; ++y)
    for (uint32_t x = 1; x < 4; ++x) ring.set(x, y, 0);
  DepthRenderOptions o = fixed(0, 2000);
  o.hole_filling = true;
  o.hole_filling_radius = 1;
  o.hole_filling_delta_mm = 10;
  ok(render(state, ring, o));
  // Index 12 is the centre, whose eight neighbours are all holes in the first pass. Index 6 is the
  // corner (1, 1), which sees five rim values of 1000 with a spread of 0.
  EXPECT_EQ(state.working[12], 0);  // the centre needs a second pass
  EXPECT_EQ(state.working[6], 1000);
  o.hole_filling_radius = 8;
  // Radius 8 allows more passes: the second closes the centre, and the third fills nothing and
  // ends.
  ok(render(state, ring, o));
  EXPECT_EQ(state.working[12], 1000);
}

TEST(RenderSpatial, RunsLibraryFilterOnCopy) {
  DepthRenderState state;
  Frame f(3, 3, 1000);
  // The difference of 2000 is far beyond delta, so no neighbour is kept and the centre is cleared.
  f.set(1, 1, 3000);  // a speckle: no neighbour within delta
  DepthRenderOptions o = fixed(0, 4000);
  o.spatial_filter = true;
  o.spatial_filter_delta_mm = 50;
  const RenderedDepthRgba out = ok(render(state, f, o));
  // Pixel 4 starts at byte 16. Alpha 255 distinguishes the cleared pixel's black from ramp
  // entries, whose alpha is 200.
  EXPECT_EQ(out.pixels()[4 * 4 + 3], 255);
  EXPECT_EQ(out.pixels()[4 * 4], 0);       // removed: opaque black
  // Byte stride + 2 is the low byte of pixel (1, 1).
  EXPECT_EQ(f.bytes[f.stride + 2], 0xB8);  // the frame itself is untouched (3000 = 0x0BB8)
}

TEST(AutoRange, FallbackUniformAndHysteresis) {
  {
    DepthRenderState state;
    // No valid pixels and no held range give the fallback from the options.
    const RenderedDepthRgba out = ok(render(state, Frame(8, 8, 0), automatic(0, 5000)));
    EXPECT_EQ(out.minimum, 1u);  // fallback minimum 0 becomes 1
    EXPECT_EQ(out.maximum, 5000u);
    EXPECT_TRUE(out.auto_range);
    // Every pixel is a hole, so every pixel is opaque black.
    for (std::size_t i = 0; i < out.pixel_bytes(); i += 4) ASSERT_EQ(0, std::memcmp(out.pixels() + i, "\0\0\0\xff", 4));
    const auto payload = orx::depth_rendering::encode_depth_rgba_payload(out);
    EXPECT_EQ(payload[6], 1);
  }
  DepthRenderState state;
  // Uniform 1000 mm widens to 950..1050, as the 100 mm minimum span requires.
  const RenderedDepthRgba uniform = ok(render(state, Frame(8, 8, 1000), automatic()));
  EXPECT_EQ(uniform.minimum, 950u);
  EXPECT_EQ(uniform.maximum, 1050u);

  // A scene at 3000 mm disagrees with the range on show: adopted on the fifth consecutive render.
  const Frame moved(8, 8, 3000);
  // 3000 mm gives 2950..3050, beyond the 5 mm tolerance of a 100 mm span; renders one to four keep
  // the held range.
  for (int i = 1; i <= 4; ++i) {
    const RenderedDepthRgba held = ok(render(state, moved, automatic()));
    EXPECT_EQ(held.minimum, 950u) << "render " << i;
  }
  EXPECT_EQ(ok(render(state, moved, automatic())).minimum, 2950u);

  // One agreeing render in between starts the count again.
  for (int i = 0; i < 4; ++i) ok(render(state, Frame(8, 8, 1000), automatic()));
  // Four 1000 mm renders counted four, then this agreeing render reset the count, so the next four
  // still hold 2950.
  EXPECT_EQ(ok(render(state, moved, automatic())).minimum, 2950u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ok(render(state, Frame(8, 8, 1000), automatic())).minimum, 2950u);

  // A fixed render in between makes the next automatic render start afresh.
  ok(render(state, moved, fixed(0, 100)));
  // The fixed render cleared the held range, so 950 is adopted immediately.
  EXPECT_EQ(ok(render(state, Frame(8, 8, 1000), automatic())).minimum, 950u);

  // Fewer than 64 valid pixels keep the previous range.
  Frame sparse(8, 8, 0);
  // One valid pixel is under the 64 needed, so the held 950..1050 stays.
  sparse.set(0, 0, 200);
  EXPECT_EQ(ok(render(state, sparse, automatic())).minimum, 950u);
}

TEST(AutoRange, PercentilesWithMargin) {
  DepthRenderState state;
  Frame f(10, 10);
  // Values run 1000, 1010, ..., 1990, one per pixel in row-major order.
  for (uint32_t i = 0; i < 100; ++i) f.set(i % 10, i / 10, static_cast<uint16_t>(1000 + 10 * i));
  // n = 100: p2 is the 2nd value (1010), p98 the 98th (1970); spread 960, margin 48.
  const RenderedDepthRgba out = ok(render(state, f, automatic()));
  EXPECT_EQ(out.minimum, 960u);   // 962 rounded to tens
  EXPECT_EQ(out.maximum, 2020u);  // 2018 rounded to tens
}

}  // namespace
