// The simulated camera's pictures and samples: real JPEG that decodes, the block where the camera puts
// it, each trailer fault as it must look, and a scene with believable depth.
#include "platform/sim/sim_scene.h"

#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "frame_sync_trailer.h"

namespace {

using orx::sim::Eye;
using orx::sim::TrailerFault;

const orx::sim::FrameSynth& synth() {
  return orx::sim::shared_frame_synth();
}

TEST(SimFrames, DepthSampleCarriesTheBlockInItsLast20Bytes) {
  const auto sample = synth().depth_sample(0x1234);
  ASSERT_EQ(sample.size(), 491520u);
  const auto found = orx::find_depth_trailer(sample.data(), sample.size());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->offset, 491500u);
  EXPECT_EQ(found->sync_id, 0x1234u);
  EXPECT_EQ(std::memcmp(sample.data(), synth().depth_image().data(), 491500), 0);
}

TEST(SimFrames, IrSampleIsJfifWithApp15RightAfterApp0) {
  for (Eye eye : {Eye::left, Eye::right}) {
    const auto jpeg = synth().ir_sample(eye, 77);
    ASSERT_GT(jpeg.size(), 1000u);
    ASSERT_EQ(jpeg[2], 0xFF);
    ASSERT_EQ(jpeg[3], 0xE0);
    EXPECT_EQ(std::memcmp(jpeg.data() + 6, "JFIF", 5), 0);
    const std::size_t app15 = 4 + (std::size_t(jpeg[4]) << 8 | jpeg[5]);
    EXPECT_EQ(jpeg[app15], 0xFF);
    EXPECT_EQ(jpeg[app15 + 1], 0xEF);
    EXPECT_EQ(orx::find_jpeg_trailer(jpeg.data(), jpeg.size()), 77u);

    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace), 0);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    std::vector<std::uint8_t> pixels(640 * 480);
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), pixels.data(), 640, 0, 480, TJPF_GRAY, 0), 0)
        << tjGetErrorStr2(tj);
    tjDestroy(tj);
    // Lossy, but close to what was rendered, and textured rather than flat.
    const auto& source = synth().ir_image(eye);
    double error = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) error += std::abs(int(pixels[i]) - int(source[i]));
    EXPECT_LT(error / double(pixels.size()), 6.0);
    const auto [lo, hi] = std::minmax_element(source.begin(), source.end());
    EXPECT_GT(int(*hi) - int(*lo), 150);
  }
}

TEST(SimFrames, TrailerFaults) {
  struct Case {
    TrailerFault fault;
    std::size_t short_length;
  } cases[] = {{TrailerFault::missing, 0}, {TrailerFault::bad_checksum, 0}, {TrailerFault::zero_id, 0}};
  for (const auto& c : cases) {
    const auto depth = synth().depth_sample(5, c.fault, c.short_length);
    EXPECT_FALSE(orx::find_depth_trailer(depth.data(), depth.size())) << int(c.fault);
    for (Eye eye : {Eye::left, Eye::right}) {
      const auto jpeg = synth().ir_sample(eye, 5, c.fault);
      EXPECT_FALSE(orx::find_jpeg_trailer(jpeg.data(), jpeg.size())) << int(c.fault);
      EXPECT_EQ(jpeg[0], 0xFF);
      EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
    }
  }
  const auto short_depth = synth().depth_sample(6, TrailerFault::none, 100);
  ASSERT_EQ(short_depth.size(), 100u);
  EXPECT_EQ(orx::find_depth_trailer(short_depth.data(), short_depth.size())->sync_id, 6u);
}

TEST(SimFrames, SceneDepthIsPlausible) {
  const auto& depth = synth().depth_image();
  std::size_t holes = 0;
  std::uint16_t nearest = 0xFFFF, farthest = 0;
  for (auto d : depth) {
    if (d == 0) {
      ++holes;
      continue;
    }
    nearest = std::min(nearest, d);
    farthest = std::max(farthest, d);
  }
  // Mostly valid, with the holes every stereo camera has (left band, occlusion shadows).
  EXPECT_GT(holes, depth.size() / 100);
  EXPECT_LT(holes, depth.size() / 5);
  EXPECT_GT(nearest, 500);
  EXPECT_LT(farthest, 4001);
  // The wall is tilted: further on the right than on the left along the centre row's top part.
  const auto at = [&](int u, int v) { return depth[std::size_t(v) * 640 + std::size_t(u)]; };
  EXPECT_GT(at(600, 40), at(100, 40) + 300);
  // The box stands in front of the wall, the ball too.
  EXPECT_LT(at(460, 300), at(460, 40));
}

}  // namespace
