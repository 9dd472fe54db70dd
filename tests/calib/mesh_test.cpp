// Rectification mesh: grid steps, S13.10 words, the padded binary layout, the text copy, expansion and
// the valid-region search with its alignment and margin.
#include <gtest/gtest.h>

#include <cmath>

#include "calib/mesh.h"

namespace orx::calib {
namespace {

// Checks the rectification mesh helpers on built inputs. mesh_step picks a grid spacing from an
// image side, and mesh_coord_to_fixed encodes pixel offsets as S13.10 words. mesh_binary and
// mesh_text serialize a table of kMeshWords words, and interpolate_mesh expands it to one MapPoint
// per pixel. The valid-region tests go from a mask, or from two eyes' maps or meshes, to the
// largest rectangle valid in both, aligned to even coordinates and shrunk by a margin. Tables hold
// 33 by 33 grid points, each an x word followed by a y word.
TEST(MeshStep, DependsOnTheSide) {
  // The step moves from 16 to 32 to 48 just where 32 steps of the smaller size stop reaching the
  // side: 512 fits 32 × 16, 513 needs 32, and 1025 passes 32 × 32 so needs 48.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{480, 16}, {512, 16},  {513, 32},  {640, 32},
                                                           {800, 32}, {1024, 32}, {1025, 48}, {1280, 48}};
  for (const auto& [side, step] : cases) {
    EXPECT_EQ(mesh_step(side), step) << side;
    EXPECT_GE(step * 32, side) << "32 steps reach the far edge of " << side;
  }
}

TEST(MeshFixedPoint, RoundsHalvesToEvenAndBoundsTheRange) {
  struct Case {
    double px;
    std::optional<std::int32_t> word;
    const char* error;
  };
  // Words are the offset times 1024, rounded half to even, so 1.5/1024 gives 2 and -2.5/1024 gives
  // -2. They must lie in [-2^23, 2^23): 8191.999 encodes as 8388607 and passes, 8192 encodes as
  // 8388608 and fails, and -8192 encodes as exactly -2^23 and passes. Non-finite input gets its
  // own message.
  const Case cases[] = {
      {0.5 / 1024, 0, nullptr},
      {1.5 / 1024, 2, nullptr},
      {-0.5 / 1024, 0, nullptr},
      {-2.5 / 1024, -2, nullptr},
      {1.0, 1024, nullptr},
      {8191.999, 8388607, nullptr},
      {-8192.0, -8388608, nullptr},
      {-4096.0, -4194304, nullptr},
      {8192.0, std::nullopt, "Mesh value 8192 exceeds the S13.10 fixed-point range (encoded 8388608, allowed ±2^23)"},
      {-8192.001, std::nullopt,
       "Mesh value -8192.001 exceeds the S13.10 fixed-point range (encoded -8388609, allowed ±2^23)"},
      {std::nan(""), std::nullopt, "Mesh value is not finite: NaN"},
      {INFINITY, std::nullopt, "Mesh value is not finite: inf"},
  };
  for (const auto& c : cases) {
    auto w = mesh_coord_to_fixed(c.px);
    if (c.word) {
      ASSERT_TRUE(w.ok()) << c.px;
      EXPECT_EQ(*w, *c.word) << c.px;
    } else {
      ASSERT_FALSE(w.ok()) << c.px;
      EXPECT_EQ(w.error().text(), c.error);
    }
  }
}

std::vector<std::int32_t> ramp_words() {
  std::vector<std::int32_t> w(kMeshWords);
  // Even indices get i × 5 and odd ones i × -3, so every position holds a distinct, recognizable
  // value.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::int32_t>(i) * (i % 2 ? -3 : 5);
  w[0] = -4194304;  // an invalid point
  w[1] = -4194304;
  return w;
}

TEST(MeshFiles, BinaryLayoutIsPaddedRowsOfLittleEndianWords) {
  const auto words = ramp_words();
  const auto bin = mesh_binary(words);
  // There are 33 grid rows of 288 bytes each: 33 points of 8 bytes take 264, and 24 zero bytes pad
  // the row.
  ASSERT_EQ(bin.size(), 9504u);
  auto word_at = [&](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{bin[at]} | std::uint32_t{bin[at + 1]} << 8 |
                                     std::uint32_t{bin[at + 2]} << 16 | std::uint32_t{bin[at + 3]} << 24);
  };
  EXPECT_EQ(word_at(0), -4194304);
  // -4194304 is 0xffc00000, so a zero first byte and a 0xff fourth byte show the words are
  // little-endian.
  EXPECT_EQ(bin[0], 0x00);
  EXPECT_EQ(bin[3], 0xff);
  for (std::size_t row = 0; row < 33; ++row) {
    for (std::size_t b = 264; b < 288; ++b) ASSERT_EQ(bin[row * 288 + b], 0) << "padding row " << row;
    for (std::size_t col = 0; col < 33; ++col) {
      const std::size_t word = (row * 33 + col) * 2;
      ASSERT_EQ(word_at(row * 288 + col * 8), words[word]);
      ASSERT_EQ(word_at(row * 288 + col * 8 + 4), words[word + 1]);
    }
  }
  EXPECT_EQ(word_at(288), words[33 * 2]) << "row 1 begins at byte 288";
}

TEST(MeshFiles, TextIsEightHexDigitsPerWord) {
  const auto words = ramp_words();
  const std::string text = mesh_text(words);
  // 2178 words at 8 hex digits plus a line feed each give 19602 characters, one line per word.
  EXPECT_EQ(text.size(), 19602u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2178);
  // Negative words print as their 32-bit two's complement.
  EXPECT_EQ(text.substr(0, 18), "ffc00000\nffc00000\n");
  EXPECT_EQ(text.substr(9 * 2, 9), "0000000a\n");  // word 2: 2 * 5
  EXPECT_EQ(text.substr(9 * 3, 9), "fffffff7\n");  // word 3: 3 * -3
  EXPECT_EQ(text.back(), '\n');
}

TEST(MeshExpansion, InterpolatesBetweenGridPoints) {
  // A mesh whose offset grows with the grid column: dx = column, dy = -row (in pixels).
  std::vector<std::int32_t> words(kMeshWords);
  for (int r = 0; r < 33; ++r)
    for (int c = 0; c < 33; ++c) {
      words[(r * 33 + c) * 2] = c * 1024;
      words[(r * 33 + c) * 2 + 1] = -r * 1024;
    }
  // With step 16 on a 64 by 48 image, each map entry is the pixel position plus the offset
  // interpolated from the surrounding grid points.
  const auto map = interpolate_mesh(words, 64, 48, 16, 16);
  ASSERT_EQ(map.size(), 64u * 48u);
  EXPECT_DOUBLE_EQ(map[0].x, 0);
  // Pixel 16 sits on grid column 1, whose x offset is 1.
  EXPECT_DOUBLE_EQ(map[16].x, 16 + 1);
  EXPECT_DOUBLE_EQ(map[8].x, 8 + 0.5);             // halfway between columns 0 and 1
  EXPECT_DOUBLE_EQ(map[24 * 64 + 4].y, 24 - 1.5);  // halfway between rows 1 and 2
  // The bottom-right pixel is 63/16 columns along, so its x offset interpolates to 63/16.
  EXPECT_DOUBLE_EQ(map[47 * 64 + 63].x, 63 + 63.0 / 16);
}

// A table that is not a whole mesh, zero steps, or a grid too coarse for the image give an empty map
// (and no region) instead of reads past the table.
TEST(MeshExpansion, TablesThatDoNotCoverTheImageGiveNothing) {
  const std::vector<std::int32_t> whole(kMeshWords), short_table(kMeshWords - 2);
  EXPECT_EQ(interpolate_mesh(whole, 512, 512, 16, 16).size(), 512u * 512u);  // 32 cells: the edge of the grid
  EXPECT_TRUE(interpolate_mesh(short_table, 64, 48, 16, 16).empty());
  EXPECT_TRUE(interpolate_mesh(whole, 64, 48, 0, 16).empty());
  EXPECT_TRUE(interpolate_mesh(whole, 64, 48, 16, 0).empty());
  // 513 columns at step 16 would need grid column 33, past the last one; 2000 rows fail the same
  // way.
  EXPECT_TRUE(interpolate_mesh(whole, 513, 48, 16, 16).empty());
  EXPECT_TRUE(interpolate_mesh(whole, 64, 2000, 16, 16).empty());
  EXPECT_FALSE(find_valid_roi_from_meshes(short_table, whole, 64, 48).roi.has_value());
  const std::vector<MapPoint> small(10, MapPoint{1, 1});
  EXPECT_FALSE(find_valid_roi(small, small, 64, 48).roi.has_value());
}

std::vector<bool> mask_with_rect(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t rw,
                                 std::uint32_t rh) {
  // The mask is row-major and true only inside the rectangle, which the callers keep inside the
  // image.
  std::vector<bool> m(std::size_t{w} * h, false);
  for (std::uint32_t y = y0; y < y0 + rh; ++y)
    for (std::uint32_t x = x0; x < x0 + rw; ++x) m[std::size_t{y} * w + x] = true;
  return m;
}

TEST(ValidRoi, AlignsToEvenAndKeepsTheMargin) {
  struct Case {
    const char* name;
    std::uint32_t x0, y0, w, h;
    std::optional<ValidRoi> want;
  };
  // The start is rounded up to even, the extent cut to even, then 2 pixels come off each side. For
  // example, odd_x's columns 3..22 become 4..21, then x 6 and width 14. A region left with no
  // width or height gives no region, as in narrow, where width 5 becomes 4 and then 0.
  const Case cases[] = {
      {"odd_x", 3, 4, 20, 10, ValidRoi{6, 6, 14, 6}},
      {"even", 4, 6, 20, 12, ValidRoi{6, 8, 16, 8}},
      {"odd_y_height_5_after_alignment", 4, 5, 20, 6, std::nullopt},
      {"narrow", 4, 4, 5, 20, std::nullopt},
      {"whole", 0, 0, 40, 30, ValidRoi{2, 2, 36, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = valid_roi_from_mask(mask_with_rect(40, 30, c.x0, c.y0, c.w, c.h), 40, 30);
    ASSERT_EQ(r.roi.has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ(r.roi->x, c.want->x);
    EXPECT_EQ(r.roi->y, c.want->y);
    EXPECT_EQ(r.roi->width, c.want->width);
    EXPECT_EQ(r.roi->height, c.want->height);
    // The ratio is the region's area over the whole image's area.
    EXPECT_DOUBLE_EQ(r.ratio, double(c.want->width) * c.want->height / (40.0 * 30.0));
  }
  EXPECT_FALSE(valid_roi_from_mask(std::vector<bool>(40 * 30, false), 40, 30).roi);
}

TEST(ValidRoi, TakesTheLargestRectangleAndNeedsBothEyes) {
  // Two rectangles: the larger one wins even though the smaller is found first.
  auto m = mask_with_rect(60, 40, 0, 0, 10, 10);
  const auto big = mask_with_rect(60, 40, 20, 10, 30, 24);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = m[i] || big[i];
  // The large rectangle, 20..49 by 10..33, shrinks to x 22, y 12, width 26 and height 20.
  const auto r = valid_roi_from_mask(m, 60, 40);
  ASSERT_TRUE(r.roi);
  EXPECT_EQ(r.roi->x, 22);
  EXPECT_EQ(r.roi->y, 12);
  EXPECT_EQ(r.roi->width, 26);
  EXPECT_EQ(r.roi->height, 20);

  // Identity maps, with the right eye losing its left third: the common region is the right part.
  std::vector<MapPoint> left(60 * 40), right(60 * 40);
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 60; ++x) {
      left[y * 60 + x] = {double(x), double(y)};
      // Right-eye points with x -1 and the single NaN at the top-right pixel count as invalid.
      right[y * 60 + x] = {x < 20 ? -1.0 : double(x), x == 59 && y == 0 ? std::nan("") : double(y)};
    }
  const auto both = find_valid_roi(left, right, 60, 40);
  ASSERT_TRUE(both.roi);
  // Columns 20..58 across all rows give the answer: width 39 trims to 38, then the margins give x
  // 22 and width 34.
  EXPECT_EQ(both.roi->x, 22);
  EXPECT_EQ(both.roi->width, 34);
}

}  // namespace
}  // namespace orx::calib
