// The fast spatial filter and depth render held byte for byte against the straightforward reference
// versions, on the simulated camera's depth frame spoilt with noise, holes and speckles as a real
// sensor delivers it, and on small random images whose widths fall around the vector step.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "depth_rendering/depth_reference.h"
#include "depth_rendering/depth_render.h"
#include "orx.h"
#include "platform/sim/sim_scene.h"

namespace {

using orx::depth_rendering::DepthRenderOptions;

struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint16_t> depth;
};

// The simulated scene with sensor faults: noise, dropped pixels, saturated pixels, speckles and
// blobs of missing depth a few pixels across.
Image recorded_frame(uint32_t seed, int shift_mm) {
  Image image{orx::sim::kDepthWidth, orx::sim::kDepthHeight, orx::sim::shared_frame_synth().depth_image()};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6), percent(0, 999), blob(1, 6);
  for (uint16_t& d : image.depth) {
    if (d != 0) d = static_cast<uint16_t>(std::clamp<int>(d + shift_mm + noise(rng), 1, 65534));
    const int roll = percent(rng);
    if (roll < 20)
      d = 0;
    else if (roll < 23)
      d = 65535;
    else if (roll < 28)
      d = static_cast<uint16_t>(300 + percent(rng) * 7);
  }
  for (int b = 0; b < 120; ++b) {
    const uint32_t x0 = rng() % image.width, y0 = rng() % image.height, w = blob(rng), h = blob(rng);
    for (uint32_t y = y0; y < std::min(y0 + h, image.height); ++y)
      for (uint32_t x = x0; x < std::min(x0 + w, image.width); ++x) image.depth[y * image.width + x] = 0;
  }
  return image;
}

// Random depths clustered so that neighbours often fall within delta, with the extreme values mixed in.
Image random_image(uint32_t width, uint32_t height, uint32_t seed) {
  Image image{width, height, std::vector<uint16_t>(std::size_t{width} * height)};
  std::mt19937 rng(seed);
  const uint16_t extremes[] = {0, 1, 2, 65533, 65534, 65535};
  for (uint16_t& d : image.depth) {
    const uint32_t roll = rng() % 10;
    d = roll < 2   ? extremes[rng() % 6]
        : roll < 5 ? static_cast<uint16_t>(rng())
                   : static_cast<uint16_t>(1000 + rng() % 60);
  }
  return image;
}

std::vector<Image> small_images() {
  std::vector<Image> images;
  uint32_t seed = 1;
  for (const auto& [w, h] : std::vector<std::pair<uint32_t, uint32_t>>{
           {1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 3}, {17, 3}, {18, 4}, {19, 5}, {33, 7}, {34, 2}, {50, 6}, {640, 3}})
    images.push_back(random_image(w, h, seed++));
  return images;
}

TEST(DepthGolden, SpatialFilterMatchesReference) {
  std::vector<Image> images = small_images();
  images.push_back(recorded_frame(7, 0));
  for (const Image& image : images)
    for (const uint16_t delta : {uint16_t{1}, uint16_t{10}, uint16_t{40}, uint16_t{300}, uint16_t{65535}}) {
      const std::size_t pixels = image.depth.size();
      std::vector<uint16_t> fast(pixels, 0xABCD), expected(pixels, 0x1234);
      ASSERT_EQ(
          orx_depth_spatial_filter(image.depth.data(), image.width, image.height, delta, fast.data(), fast.size()),
          ORX_STATUS_OK);
      orx::reference::spatial_filter(image.depth.data(), image.width, image.height, delta, expected.data());
      ASSERT_EQ(fast, expected) << image.width << "x" << image.height << " delta " << delta;
    }
}

std::vector<uint8_t> palette(uint32_t seed) {
  std::vector<uint8_t> p(1024);
  std::mt19937 rng(seed);
  for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

// Little-endian rows with `pad` bytes of padding at the end of each.
std::vector<uint8_t> frame_bytes(const Image& image, uint32_t pad) {
  const uint32_t stride = 2 * image.width + pad;
  std::vector<uint8_t> bytes(std::size_t{stride} * image.height, 0x5A);
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint16_t d = image.depth[std::size_t{y} * image.width + x];
      bytes[std::size_t{y} * stride + 2 * x] = static_cast<uint8_t>(d);
      bytes[std::size_t{y} * stride + 2 * x + 1] = static_cast<uint8_t>(d >> 8);
    }
  return bytes;
}

struct Step {
  const char* name;
  int shift_mm;  // moves the scene, so the automatic range has to follow after its hold
  DepthRenderOptions options;
  uint32_t palette_seed;
};

DepthRenderOptions options(bool automatic, uint32_t minimum, uint32_t maximum, uint16_t spatial, uint16_t radius,
                           uint16_t hole_delta) {
  DepthRenderOptions o;
  o.auto_range = automatic;
  o.minimum_depth_mm = minimum;
  o.maximum_depth_mm = maximum;
  o.spatial_filter = spatial != 0;
  o.spatial_filter_delta_mm = spatial;
  o.hole_filling = radius != 0;
  o.hole_filling_radius = radius;
  o.hole_filling_delta_mm = hole_delta;
  return o;
}

// A session's renders in a row: fixed and automatic ranges, the range moving with the scene, the
// palette changing, filters on and off. Every render must equal the reference's, header values too.
TEST(DepthGolden, RenderSequenceMatchesReference) {
  std::vector<Step> steps = {
      {"fixed", 0, options(false, 0, 65535, 0, 0, 0), 1},
      {"fixed narrow", 0, options(false, 1200, 1300, 0, 0, 0), 1},
      {"auto first", 0, options(true, 300, 4000, 0, 0, 0), 1},
      {"auto filters", 0, options(true, 300, 4000, 40, 3, 60), 1},
      {"auto new palette", 0, options(true, 300, 4000, 40, 3, 60), 2},
  };
  for (int i = 0; i < 7; ++i) steps.push_back({"auto scene moved", 900, options(true, 300, 4000, 25, 2, 80), 2});
  steps.push_back({"fixed after auto", 900, options(false, 500, 5000, 10, 8, 30), 2});
  steps.push_back({"auto afresh", -200, options(true, 300, 4000, 0, 1, 500), 3});

  for (const uint32_t pad : {0u, 6u}) {
    orx::depth_rendering::DepthRenderState state;
    orx::reference::RenderState expected_state;
    uint32_t seed = 100;
    for (const Step& step : steps) {
      const Image image = recorded_frame(seed++, step.shift_mm);
      const auto bytes = frame_bytes(image, pad);
      const auto colours = palette(step.palette_seed);
      const uint32_t stride = 2 * image.width + pad;
      const orx::depth_rendering::Depth16Image view{bytes.data(), bytes.size(), image.width, image.height, stride};
      auto result = orx::depth_rendering::render_depth_rgba(state, view, step.options, colours.data(), colours.size());
      ASSERT_TRUE(std::holds_alternative<orx::depth_rendering::RenderedDepthRgba>(result)) << step.name;
      const auto& rendered = std::get<orx::depth_rendering::RenderedDepthRgba>(result);
      const auto expected = orx::reference::render(expected_state, bytes.data(), image.width, image.height, stride,
                                                   step.options, colours.data());
      EXPECT_EQ(rendered.minimum, expected.minimum) << step.name;
      EXPECT_EQ(rendered.maximum, expected.maximum) << step.name;
      ASSERT_EQ(rendered.pixel_bytes(), expected.rgba.size()) << step.name;
      EXPECT_EQ(std::memcmp(rendered.pixels(), expected.rgba.data(), expected.rgba.size()), 0) << step.name;
      EXPECT_EQ(state.working, expected_state.working) << step.name;
    }
  }
}

// The render on small images, where the edges are most of the picture.
TEST(DepthGolden, SmallImagesRenderLikeReference) {
  const auto colours = palette(9);
  for (const Image& image : small_images())
    for (const DepthRenderOptions& o :
         {options(true, 300, 4000, 30, 4, 40), options(false, 990, 1070, 65535, 2, 65535)}) {
      orx::depth_rendering::DepthRenderState state;
      orx::reference::RenderState expected_state;
      const auto bytes = frame_bytes(image, 2);
      const uint32_t stride = 2 * image.width + 2;
      const orx::depth_rendering::Depth16Image view{bytes.data(), bytes.size(), image.width, image.height, stride};
      auto result = orx::depth_rendering::render_depth_rgba(state, view, o, colours.data(), colours.size());
      const auto& rendered = std::get<orx::depth_rendering::RenderedDepthRgba>(result);
      const auto expected =
          orx::reference::render(expected_state, bytes.data(), image.width, image.height, stride, o, colours.data());
      EXPECT_EQ(rendered.minimum, expected.minimum);
      EXPECT_EQ(rendered.maximum, expected.maximum);
      ASSERT_EQ(rendered.pixel_bytes(), expected.rgba.size());
      EXPECT_EQ(std::memcmp(rendered.pixels(), expected.rgba.data(), expected.rgba.size()), 0)
          << image.width << "x" << image.height;
    }
}

}  // namespace
