// The library's depth filters: argument checks with their texts, the colour tables against OpenCV,
// and the filters' behaviour on small images that show each rule.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "color_map_tables.h"
#include "orx.h"

namespace {

// Short names for the three status codes these tests compare against.
constexpr orx_status kOk = ORX_STATUS_OK, kInvalid = ORX_STATUS_INVALID_ARGUMENT,
                     kTooSmall = ORX_STATUS_BUFFER_TOO_SMALL;

// The text is copied into a std::string, so EXPECT_EQ against a literal compares characters rather
// than two pointers.
std::string last_error() {
  return orx_get_last_error();
}

// The expected colour is held as plain ints, so a failing check prints numbers instead of byte
// characters.
struct Rgb {
  int r, g, b;
};

// Spot checks at entries 0, 64, 128, 192 and 255 of maps 1 to 3. Map numbers 0 and 4 have no table
// and give nullptr.
TEST(ColorMaps, CheckRowsOfEachTable) {
  struct Row {
    uint32_t map;
    int entry;
    Rgb rgb;
  };
  const Row rows[] = {
      {1, 0, {48, 18, 59}},     {1, 64, {40, 188, 235}},  {1, 128, {164, 252, 60}},  {1, 192, {251, 126, 33}},
      {1, 255, {122, 4, 3}},    {2, 0, {68, 1, 84}},      {2, 64, {59, 82, 139}},    {2, 128, {33, 145, 140}},
      {2, 192, {94, 201, 98}},  {2, 255, {253, 231, 37}}, {3, 0, {0, 0, 4}},         {3, 64, {81, 18, 124}},
      {3, 128, {183, 55, 121}}, {3, 192, {252, 137, 97}}, {3, 255, {252, 253, 191}},
  };
  for (const Row& row : rows) {
    // Each table holds 256 entries of three bytes in R, G, B order, so entry e starts at byte 3 *
    // e.
    const uint8_t* t = orx::filters::color_map_table(row.map) + 3 * row.entry;
    EXPECT_EQ((Rgb{t[0], t[1], t[2]}).r, row.rgb.r) << "map " << row.map << " entry " << row.entry;
    EXPECT_EQ(t[1], row.rgb.g) << "map " << row.map << " entry " << row.entry;
    EXPECT_EQ(t[2], row.rgb.b) << "map " << row.map << " entry " << row.entry;
  }
  EXPECT_EQ(orx::filters::color_map_table(0), nullptr);
  EXPECT_EQ(orx::filters::color_map_table(4), nullptr);
}

TEST(ColorMaps, EveryEntryAgreesWithOpenCv) {
  // A single row holding 0 to 255 makes applyColorMap produce every table entry once.
  cv::Mat ramp(1, 256, CV_8UC1);
  for (int i = 0; i < 256; ++i) ramp.at<uint8_t>(0, i) = static_cast<uint8_t>(i);
  // Pairs the library's map number with the OpenCV map it is checked against.
  const std::pair<uint32_t, int> maps[] = {{1, cv::COLORMAP_TURBO}, {2, cv::COLORMAP_VIRIDIS}, {3, cv::COLORMAP_MAGMA}};
  for (const auto& [ours, theirs] : maps) {
    cv::Mat bgr;
    cv::applyColorMap(ramp, bgr, theirs);
    const uint8_t* table = orx::filters::color_map_table(ours);
    for (int i = 0; i < 256; ++i) {
      // OpenCV writes pixels as B, G, R, so table byte 0 (red) is compared with p[2] and byte 2
      // (blue) with p[0].
      const cv::Vec3b p = bgr.at<cv::Vec3b>(0, i);
      // OpenCV rounds the same published float tables; allow one step for a different rounding.
      EXPECT_NEAR(table[3 * i], p[2], 1) << "map " << ours << " entry " << i;
      EXPECT_NEAR(table[3 * i + 1], p[1], 1) << "map " << ours << " entry " << i;
      EXPECT_NEAR(table[3 * i + 2], p[0], 1) << "map " << ours << " entry " << i;
    }
  }
}

// Near is 500 and far is 1000. The expected levels fit a straight line from 255 at near to 1 at
// far: 750 lies halfway and gives 1 + 254 / 2 = 128. Depths outside the range clamp (499 gives
// 255, 1001 and 65535 give 1), and depth 0 gives black.
TEST(DepthColorize, LevelsFromNearToFar) {
  struct Case {
    uint16_t depth;
    int level;  // -1: black
  };
  const Case cases[] = {{500, 255}, {1000, 1}, {750, 128}, {0, -1}, {499, 255}, {1001, 1}, {65535, 1}};
  for (const Case& c : cases) {
    // The output starts as 9s, so a call that wrote nothing could not pass for black.
    uint8_t rgb[3] = {9, 9, 9};
    ASSERT_EQ(orx_depth_colorize(&c.depth, 1, 500, 1000, ORX_COLOR_MAP_GREY, rgb, 3), kOk);
    const int want = c.level < 0 ? 0 : c.level;
    EXPECT_EQ(rgb[0], want) << c.depth;
    EXPECT_EQ(rgb[1], want) << c.depth;
    EXPECT_EQ(rgb[2], want) << c.depth;
    // Level 0 is black, which is no table entry, so only lit levels are also checked against the
    // turbo table.
    if (c.level > 0) {
      ASSERT_EQ(orx_depth_colorize(&c.depth, 1, 500, 1000, ORX_COLOR_MAP_TURBO, rgb, 3), kOk);
      EXPECT_EQ(0, std::memcmp(rgb, orx::filters::color_map_table(1) + 3 * c.level, 3)) << c.depth;
    }
  }
}

TEST(DepthColorize, RejectsBadArguments) {
  uint16_t depth[2] = {1, 2};
  uint8_t rgb[6];
  struct Case {
    const char* name;
    const uint16_t* depth;
    uint64_t count;
    uint16_t near_mm, far_mm;
    uint32_t map;
    uint8_t* rgb;
    uint64_t rgb_bytes;
  };
  // Each case breaks one rule, and all share one error text. In the last case, three bytes per
  // pixel times 0x5555555555555556 wraps to 2 in 64 bits. A size check that let the product wrap
  // would then see 2 bytes, well under UINT64_MAX.
  const Case cases[] = {
      {"near equals far", depth, 2, 500, 500, 0, rgb, 6},
      {"near above far", depth, 2, 600, 500, 0, rgb, 6},
      {"null depth", nullptr, 2, 1, 2, 0, rgb, 6},
      {"null rgb", depth, 2, 1, 2, 0, nullptr, 6},
      {"map 4", depth, 2, 1, 2, 4, rgb, 6},
      {"rgb too short", depth, 2, 1, 2, 0, rgb, 5},
      {"count whose triple overflows", depth, 0x5555555555555556ull, 1, 2, 0, rgb, UINT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orx_depth_colorize(c.depth, c.count, c.near_mm, c.far_mm, c.map, c.rgb, c.rgb_bytes), kInvalid) << c.name;
    EXPECT_EQ(last_error(), "invalid depth colourization arguments") << c.name;
  }
  // Zero pixels with a zero-byte output is accepted, so empty input is no error.
  EXPECT_EQ(orx_depth_colorize(depth, 0, 1, 2, 0, rgb, 0), kOk);
}

TEST(Geometry, SizeAndDepthChecks) {
  uint64_t size = 0;
  // The size is full strides for every row but the last, plus the last row's own 4 bytes per
  // pixel: 20 * 2 + 4 * 4 = 56.
  EXPECT_EQ(orx_image_rgba8_size(4, 3, 20, &size), kOk);
  EXPECT_EQ(size, 4u * 4 + 20u * 2);
  // Here the last row is 4 * (2^30 - 1) bytes and there are (2^32 - 2) strides of 2^32 - 1 bytes.
  // The total exceeds 32 bits but fits in 64, so it is accepted.
  EXPECT_EQ(orx_image_rgba8_size(0xFFFFFFFFu >> 2, 0xFFFFFFFFu, 0xFFFFFFFFu, &size), kOk);
  EXPECT_EQ(size, 4ull * (0xFFFFFFFFu >> 2) + 0xFFFFFFFFull * 0xFFFFFFFEull);
  // Rejected in turn: zero width, zero height, a stride of 2^32 - 1 that is shorter than a row of
  // 4 * 2^30 bytes, a stride of 15 for a 16-byte row, and a null output.
  const struct {
    uint32_t w, h, stride;
    uint64_t* out;
  } bad[] = {
      {0, 1, 4, &size}, {1, 0, 4, &size}, {1u << 30, 1, 0xFFFFFFFFu, &size}, {4, 1, 15, &size}, {1, 1, 4, nullptr}};
  for (const auto& c : bad) {
    EXPECT_EQ(orx_image_rgba8_size(c.w, c.h, c.stride, c.out), kInvalid);
    EXPECT_EQ(last_error(), "invalid RGBA8 geometry or stride");
  }
  uint16_t d[6] = {};
  // The element count must equal width times height: 3 * 2 = 6 matches, 5 does not.
  EXPECT_EQ(orx_depth_check_geometry(d, 6, 3, 2), kOk);
  EXPECT_EQ(orx_depth_check_geometry(d, 5, 3, 2), kInvalid);
  EXPECT_EQ(last_error(), "depth buffer does not match the declared geometry");
  // A product that would wrap in 32 bits must not match a small count.
  EXPECT_EQ(orx_depth_check_geometry(d, 0, 65536, 65536), kInvalid);
  EXPECT_EQ(orx_depth_check_geometry(nullptr, 6, 3, 2), kInvalid);
}

// Fills the view in the order struct size, version 1, format, width, height, stride, data, byte
// size. In these tests format 4 holds one byte per pixel, format 5 four bytes (RGBA8), and format
// 3 is named RGB24.
orx_image_view view(uint32_t format, uint32_t w, uint32_t h, uint32_t stride, void* data, uint64_t size) {
  return orx_image_view{sizeof(orx_image_view), 1, format, w, h, stride, data, size};
}

TEST(ApplyColorMap, GrayAndRgbaSources) {
  // Two rows of two grey pixels: grey 0 and 128, then 255 and 1.
  uint8_t gray[2 * 3] = {0, 128, 9, 255, 1, 9};  // stride 3, the last byte of each row is padding
  uint8_t out[2 * 2 * 4];
  auto src = view(4, 2, 2, 3, gray, sizeof gray);
  // The RGBA8 target's stride of 8 is two pixels of four bytes.
  auto dst = view(5, 2, 2, 8, out, sizeof out);
  ASSERT_EQ(orx_image_apply_color_map(&src, ORX_COLOR_MAP_VIRIDIS, &dst), kOk);
  const uint8_t* viridis = orx::filters::color_map_table(2);
  EXPECT_EQ(0, std::memcmp(out, "\0\0\0\xff", 4));  // grey 0 is black in a colour map
  // The second pixel, grey 128, takes Viridis entry 128, and its alpha byte (out[7]) is 255. Bytes
  // 8 to 10 are the second row's first pixel, grey 255.
  EXPECT_EQ(0, std::memcmp(out + 4, viridis + 3 * 128, 3));
  EXPECT_EQ(out[7], 255);
  EXPECT_EQ(0, std::memcmp(out + 8, viridis + 3 * 255, 3));
  // The grey map writes the grey value to all three colour bytes and sets alpha to 255.
  ASSERT_EQ(orx_image_apply_color_map(&src, ORX_COLOR_MAP_GREY, &dst), kOk);
  EXPECT_EQ(0, std::memcmp(out + 4, "\x80\x80\x80\xff", 4));

  // In place on RGBA8: the first byte of each pixel is the grey value.
  uint8_t rgba[4 * 2] = {64, 1, 2, 3, 0, 7, 7, 7};
  auto same = view(5, 2, 1, 8, rgba, sizeof rgba);
  // The same view passed as source and target is accepted, so the map can run in place.
  ASSERT_EQ(orx_image_apply_color_map(&same, ORX_COLOR_MAP_TURBO, &same), kOk);
  EXPECT_EQ(0, std::memcmp(rgba, orx::filters::color_map_table(1) + 3 * 64, 3));
  EXPECT_EQ(0, std::memcmp(rgba + 4, "\0\0\0\xff", 4));
}

// Each case breaks one rule. The returned status and text show which check caught it, for example
// "zero width" reports overflow, not the generic invalid-view text.
TEST(ApplyColorMap, RejectsInOrder) {
  uint8_t buf[64] = {};
  struct Case {
    const char* name;
    orx_image_view src, dst;
    uint32_t map;
    uint32_t status;
    const char* text;
  };
  const char* invalid = "invalid quantized image views or color map";
  const char* overflow = "image geometry or stride overflows";
  // Size checks: a 2 x 2 grey source with stride 2 needs 4 bytes, and a 2 x 2 RGBA8 target with
  // stride 8 needs 16. Overlap checks: a target at buf + 2 overlaps source bytes 2 and 3, and a
  // shared start with different strides does not line up row by row. Both are refused.
  const Case cases[] = {
      {"bad version",
       {sizeof(orx_image_view), 2, 4, 2, 2, 2, buf, 4},
       view(5, 2, 2, 8, buf + 16, 16),
       0,
       kInvalid,
       invalid},
      {"rgb24 source", view(3, 2, 2, 6, buf, 12), view(5, 2, 2, 8, buf + 16, 16), 0, kInvalid, invalid},
      {"gray target", view(4, 2, 2, 2, buf, 4), view(4, 2, 2, 8, buf + 16, 16), 0, kInvalid, invalid},
      {"size differs", view(4, 2, 2, 2, buf, 4), view(5, 2, 1, 8, buf + 16, 16), 0, kInvalid, invalid},
      {"map 4", view(4, 2, 2, 2, buf, 4), view(5, 2, 2, 8, buf + 16, 16), 4, kInvalid, invalid},
      {"null target data", view(4, 2, 2, 2, buf, 4), view(5, 2, 2, 8, nullptr, 16), 0, kInvalid, invalid},
      {"zero width", view(4, 0, 2, 2, buf, 4), view(5, 0, 2, 8, buf + 16, 16), 0, kInvalid, overflow},
      {"short source stride", view(4, 2, 2, 1, buf, 4), view(5, 2, 2, 8, buf + 16, 16), 0, kInvalid, overflow},
      {"short target stride", view(4, 2, 2, 2, buf, 4), view(5, 2, 2, 7, buf + 16, 16), 0, kInvalid, overflow},
      {"source buffer short", view(4, 2, 2, 2, buf, 3), view(5, 2, 2, 8, buf + 16, 16), 0, kTooSmall,
       "image buffer is too small for its declared geometry"},
      {"target buffer short", view(4, 2, 2, 2, buf, 4), view(5, 2, 2, 8, buf + 16, 15), 0, kTooSmall,
       "image buffer is too small for its declared geometry"},
      {"partial overlap", view(4, 2, 2, 2, buf, 4), view(5, 2, 2, 8, buf + 2, 16), 0, kInvalid,
       "partial input/output overlap is not supported"},
      {"same pointer, other stride", view(5, 2, 1, 8, buf, 8), view(5, 2, 1, 12, buf, 12), 0, kInvalid,
       "partial input/output overlap is not supported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orx_image_apply_color_map(&c.src, c.map, &c.dst), c.status) << c.name;
    EXPECT_EQ(last_error(), c.text) << c.name;
  }
  // Null views are refused rather than read.
  EXPECT_EQ(orx_image_apply_color_map(nullptr, 0, nullptr), kInvalid);
}

TEST(Threshold, KeepsRangeAndChecksOverlap) {
  std::vector<uint16_t> d = {0, 100, 499, 500, 750, 1000, 1001, 65535};
  std::vector<uint16_t> out(d.size());
  // Values from 500 to 1000 inclusive are kept and all others become 0.
  ASSERT_EQ(orx_depth_threshold(d.data(), d.size(), 500, 1000, out.data(), out.size()), kOk);
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 0, 0, 500, 750, 1000, 0, 0}));
  // A maximum of 0 means no upper bound, so 1001 and 65535 survive. Running in place on the same
  // buffer is accepted.
  ASSERT_EQ(orx_depth_threshold(d.data(), d.size(), 500, 0, d.data(), d.size()), kOk);  // in place, no maximum
  EXPECT_EQ(d, (std::vector<uint16_t>{0, 0, 0, 500, 750, 1000, 1001, 65535}));
  // An output one element after the input overlaps it partially and is refused.
  EXPECT_EQ(orx_depth_threshold(d.data(), 4, 0, 0, d.data() + 1, 4), kInvalid);
  EXPECT_EQ(last_error(), "threshold filter does not support partial input/output overlap");
  // Rejected in turn: an output of 7 for 8 inputs, a minimum above the maximum, and a count of
  // 2^63. At two bytes per element, that count's byte size wraps to 0 in 64 bits.
  const struct {
    uint64_t count, target;
    uint16_t min, max;
  } bad[] = {{8, 7, 0, 0}, {8, 8, 600, 500}, {0x8000000000000000ull, UINT64_MAX, 0, 0}};
  for (const auto& c : bad) {
    EXPECT_EQ(orx_depth_threshold(d.data(), c.count, c.min, c.max, out.data(), c.target), kInvalid);
    EXPECT_EQ(last_error(), "invalid depth threshold arguments");
  }
}

// The output starts as 7s, so any pixel the filter leaves unwritten shows in the result.
std::vector<uint16_t> spatial(const std::vector<uint16_t>& src, uint32_t w, uint32_t h, uint16_t delta) {
  std::vector<uint16_t> out(src.size(), 7);
  EXPECT_EQ(orx_depth_spatial_filter(src.data(), w, h, delta, out.data(), out.size()), kOk);
  return out;
}

// The cases fit this rule: take the non-zero neighbours within delta of the centre, sort them, and
// use element n / 2. That is index 1 for two or three neighbours and index 4 for eight; with 990
// to 1060, the eight sorted give 1030.
TEST(SpatialFilter, MedianOfAgreeingNeighbours) {
  // Isolated pixel: no neighbour survives.
  EXPECT_EQ(spatial({0, 0, 0, 0, 1000, 0, 0, 0, 0}, 3, 3, 50)[4], 0);
  // Every neighbour too far away.
  EXPECT_EQ(spatial({2000, 2000, 2000, 2000, 1000, 2000, 2000, 2000, 2000}, 3, 3, 50)[4], 0);
  // Exactly two agreeing neighbours: the upper of the two middle values.
  EXPECT_EQ(spatial({1000, 0, 0, 0, 1005, 0, 0, 0, 1010}, 3, 3, 50)[4], 1010);
  // Three agreeing: the middle one; a far outlier does not count.
  EXPECT_EQ(spatial({990, 1000, 1020, 0, 1005, 0, 0, 0, 5000}, 3, 3, 50)[4], 1000);
  // Eight agreeing neighbours: the fifth smallest, whatever their order.
  EXPECT_EQ(spatial({1060, 1000, 1040, 1020, 1005, 1030, 1010, 1050, 990}, 3, 3, 100)[4], 1030);
  // A zero centre stays zero; delta 0 copies.
  EXPECT_EQ(spatial({1000, 1000, 1000, 1000, 0, 1000, 1000, 1000, 1000}, 3, 3, 50)[4], 0);
  const std::vector<uint16_t> any = {5, 0, 9, 1};
  // With delta 0 the image comes back unchanged, zeros included, and every 7 is overwritten.
  EXPECT_EQ(spatial(any, 2, 2, 0), any);
}

TEST(SpatialAndHoleFill, RejectOverlapAndBadGeometry) {
  // The source is elements 0 to 15 and the target starts at element 16, so the two only touch at
  // the boundary.
  std::vector<uint16_t> buf(32);
  using Fn = orx_status (*)(const uint16_t*, uint32_t, uint32_t, uint16_t, uint16_t*, uint64_t);
  const struct {
    Fn fn;
    const char* geometry;
    const char* overlap;
  } filters[] = {
      {orx_depth_spatial_filter, "spatial filter buffers do not match the declared geometry",
       "spatial filter does not support input/output overlap"},
      {orx_depth_fill_holes, "hole-fill buffers do not match the declared geometry",
       "hole-fill does not support input/output overlap"},
  };
  for (const auto& f : filters) {
    // A 4 x 4 image needs 16 output elements, and 15 are given.
    EXPECT_EQ(f.fn(buf.data(), 4, 4, 10, buf.data() + 16, 15), kInvalid);
    EXPECT_EQ(last_error(), f.geometry);
    EXPECT_EQ(f.fn(buf.data(), 0, 4, 10, buf.data() + 16, 16), kInvalid);
    EXPECT_EQ(f.fn(nullptr, 4, 4, 10, buf.data() + 16, 16), kInvalid);
    // 2 x width x height overflows 64 bits here and must not be taken as a small range.
    EXPECT_EQ(f.fn(buf.data(), 0xFFFFFFFFu, 0xFFFFFFFFu, 10, buf.data() + 16, UINT64_MAX), kInvalid);
    // Unlike the colour map, these filters refuse even an exact in-place call.
    EXPECT_EQ(f.fn(buf.data(), 4, 4, 10, buf.data(), 16), kInvalid);
    EXPECT_EQ(last_error(), f.overlap);
    // A target starting at element 15 shares the source's last element.
    EXPECT_EQ(f.fn(buf.data(), 4, 4, 10, buf.data() + 15, 16), kInvalid);
    EXPECT_EQ(last_error(), f.overlap);
    // Adjacent buffers with no shared element are accepted.
    EXPECT_EQ(f.fn(buf.data(), 4, 4, 10, buf.data() + 16, 16), kOk);
  }
}

// The centre hole can be filled from the left/right pair and the up/down pair. A pair counts only
// when both values are non-zero and lie within delta of each other: in "only vertical", 1000 and
// 1100 differ by 100, so only 1010 and 1020 count and give 1015. With both pairs, their means 1002
// and 1015 lie 13 apart, within 20, and give 1008; means 1002 and 1110 give 0. Delta 0 fills
// nothing.
TEST(FillHoles, PairsOfNeighbours) {
  struct Case {
    const char* name;
    uint16_t left, right, up, down, delta;
    uint16_t want;
  };
  const Case cases[] = {
      {"both pairs agree", 1000, 1004, 1010, 1020, 20, 1008},
      {"pair means too far apart", 1000, 1004, 1100, 1120, 20, 0},
      {"only horizontal", 1000, 1004, 0, 1020, 20, 1002},
      {"only vertical", 1000, 1100, 1010, 1020, 20, 1015},
      {"neither", 0, 1004, 1010, 0, 20, 0},
      {"delta zero", 1000, 1000, 1000, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    // In the 3 x 3 layout, index 1 is up, 3 is left, 5 is right, 7 is down and 4 is the hole.
    const std::vector<uint16_t> src = {0, c.up, 0, c.left, 0, c.right, 0, c.down, 0};
    std::vector<uint16_t> out(9);
    ASSERT_EQ(orx_depth_fill_holes(src.data(), 3, 3, c.delta, out.data(), out.size()), kOk) << c.name;
    EXPECT_EQ(out[4], c.want) << c.name;
    EXPECT_EQ(out[0], 0) << c.name;  // border pixels are never filled
  }
  // Filled values do not feed other holes in the same pass.
  const std::vector<uint16_t> row = {0, 0, 0, 0, 1000, 0, 0, 1000, 0, 0, 0, 0};
  std::vector<uint16_t> out(12);
  // In the middle row, each hole has one neighbour of 1000 and one of 0 in its row, and zeros
  // above and below. Neither of its pairs is complete, so both holes stay 0.
  ASSERT_EQ(orx_depth_fill_holes(row.data(), 4, 3, 10, out.data(), out.size()), kOk);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], 0);
}

TEST(TemporalFilter, BlendPersistenceAndReset) {
  // A 2 x 1 image with blend 0.5, max_delta 100 and persistence_frames 2.
  orx_temporal_filter_config config{sizeof(orx_temporal_filter_config), 1, 2, 1, 0.5f, 100, 2};
  orx_temporal_filter* filter = nullptr;
  ASSERT_EQ(orx_temporal_filter_create(&config, &filter), kOk);
  uint16_t out[2];
  const uint16_t first[2] = {1000, 2000};
  ASSERT_EQ(orx_temporal_filter_apply(filter, first, 2, out, 2), kOk);
  EXPECT_EQ(out[0], 1000);  // the first frame passes through
  EXPECT_EQ(out[1], 2000);
  const uint16_t second[2] = {1051, 2500};
  ASSERT_EQ(orx_temporal_filter_apply(filter, second, 2, out, 2), kOk);
  // 1051 differs from 1000 by 51, which is within 100, so the two are blended: 0.5 * 1000 + 0.5 *
  // 1051 = 1025.5.
  EXPECT_EQ(out[0], 1026);  // 1025.5 rounds away from zero
  EXPECT_EQ(out[1], 2500);  // beyond max_delta: the new sample as it is
  const uint16_t hole[2] = {0, 0};
  // Two hole frames still output the last value, 1026, and the third outputs 0.
  const uint16_t expect_kept[3] = {1026, 1026, 0};  // kept for persistence_frames frames, then lost
  for (uint16_t want : expect_kept) {
    ASSERT_EQ(orx_temporal_filter_apply(filter, hole, 2, out, 2), kOk);
    EXPECT_EQ(out[0], want);
  }
  uint16_t in_place[2] = {3000, 3000};
  // Input and output may be the same buffer.
  EXPECT_EQ(orx_temporal_filter_apply(filter, in_place, 2, in_place, 2), kOk);
  // Three elements do not match the configured 2 x 1 image, and an output of 1 is too short for
  // it.
  EXPECT_EQ(orx_temporal_filter_apply(filter, first, 3, out, 3), kInvalid);
  EXPECT_EQ(last_error(), "temporal filter buffers do not match its configured geometry");
  EXPECT_EQ(orx_temporal_filter_apply(filter, first, 2, out, 1), kInvalid);
  orx_temporal_filter_reset(filter);
  const uint16_t after_reset[2] = {1100, 0};
  ASSERT_EQ(orx_temporal_filter_apply(filter, after_reset, 2, out, 2), kOk);
  EXPECT_EQ(out[0], 1100);  // no blending right after a reset
  EXPECT_EQ(out[1], 0);
  orx_temporal_filter_destroy(filter);
  // Reset and destroy accept null and do nothing with it.
  orx_temporal_filter_reset(nullptr);
  orx_temporal_filter_destroy(nullptr);
}

TEST(TemporalFilter, RejectsBadConfiguration) {
  // A valid 4 x 4 configuration. Each case below changes one field of it.
  const orx_temporal_filter_config good{sizeof(orx_temporal_filter_config), 1, 4, 4, 0.5f, 10, 1};
  struct Case {
    const char* name;
    orx_temporal_filter_config config;
  };
  // Copies the good configuration and applies one change to it.
  auto with = [&](auto change) {
    orx_temporal_filter_config c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"small size", with([](auto& c) { c.size = 20; })},
      {"version 2", with([](auto& c) { c.version = 2; })},
      {"zero width", with([](auto& c) { c.width = 0; })},
      {"blend above 1", with([](auto& c) { c.blend_factor = 1.01f; })},
      {"blend below 0", with([](auto& c) { c.blend_factor = -0.1f; })},
      {"blend NaN", with([](auto& c) { c.blend_factor = std::numeric_limits<float>::quiet_NaN(); })},
  };
  for (const Case& c : cases) {
    orx_temporal_filter* filter = nullptr;
    EXPECT_EQ(orx_temporal_filter_create(&c.config, &filter), kInvalid) << c.name;
    EXPECT_EQ(last_error(), "invalid temporal filter configuration") << c.name;
    // A refused create leaves the output handle null.
    EXPECT_EQ(filter, nullptr);
  }
  orx_temporal_filter* filter = nullptr;
  EXPECT_EQ(orx_temporal_filter_create(nullptr, &filter), kInvalid);
  EXPECT_EQ(orx_temporal_filter_create(&good, nullptr), kInvalid);
}

}  // namespace
