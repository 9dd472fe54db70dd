// The library's point-cloud functions: intrinsics adjustment, the one-shot conversion and the cached
// filter (invalid depths, decimation, invalid-as-zero, ray-table rebuild on changed intrinsics).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "orx.h"

namespace {

// Uses the library's own record size and version 1.
orx_intrinsics intrinsics(uint32_t w, uint32_t h, float fx, float fy, float cx, float cy) {
  return orx_intrinsics{ORX_INTRINSICS_SIZE, 1, w, h, fx, fy, cx, cy};
}

// Owns one filter; the destructor destroys the handle even when create failed and left it null,
// which RejectedArguments shows is accepted.
struct Filter {
  orx_point_cloud_filter* handle = nullptr;
  explicit Filter(uint32_t decimation, uint32_t invalid_as_zero = 0, float unit = 1.0f) {
    orx_point_cloud_filter_config c{ORX_POINT_CLOUD_FILTER_CONFIG_SIZE, 1, decimation, invalid_as_zero, unit};
    EXPECT_EQ(orx_point_cloud_filter_create(&c, &handle), ORX_STATUS_OK) << orx_get_last_error();
  }
  ~Filter() { orx_point_cloud_filter_destroy(handle); }
  // The output is prefilled with -7 so any point the filter skips shows up; count and capacity
  // both equal the pixel count.
  std::vector<float> apply(const std::vector<uint16_t>& depth, const orx_intrinsics& k) {
    std::vector<float> out(depth.size() * 3, -7.0f);
    EXPECT_EQ(orx_point_cloud_filter_apply(handle, depth.data(), depth.size(), &k, out.data(), depth.size()),
              ORX_STATUS_OK)
        << orx_get_last_error();
    return out;
  }
};

bool all_nan(const float* p) {
  return std::isnan(p[0]) && std::isnan(p[1]) && std::isnan(p[2]);
}
// Compares raw bytes, so NaN points with the same bits match and +0 differs from -0.
bool bit_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(PointCloudFilter, PointTable) {
  // 3 x 2 image, fx 100, fy 200, cx 1, cy 0.5.
  const orx_intrinsics k = intrinsics(3, 2, 100, 200, 1, 0.5f);
  // Depths 0 and 65535 are invalid and must come out as three NaNs.
  const std::vector<uint16_t> depth = {1000, 0, 2000, 65535, 500, 1};
  struct Expect {
    std::size_t pixel;
    bool valid;
    float x, y, z;
  };
  // z is depth / 1000 at unit 1; x = (u - cx) z / fx and y = (v - cy) z / fy. Pixel 5 (u 2, v 1,
  // depth 1): z 0.001, x 1 x 0.001 / 100, y 0.5 x 0.001 / 200.
  const Expect expected[] = {
      {0, true, -0.01f, -0.0025f, 1.0f},  // (0 - 1) x 1 / 100, (0 - 0.5) x 1 / 200
      {1, false, 0, 0, 0},                // depth 0
      {2, true, 0.02f, -0.005f, 2.0f},
      {3, false, 0, 0, 0},  // depth 65535
      {4, true, 0.0f, 0.00125f, 0.5f},
      {5, true, 0.00001f, 0.0000025f, 0.001f},
  };
  Filter filter(1);
  const auto cached = filter.apply(depth, k);
  std::vector<float> one_shot(depth.size() * 3);
  ASSERT_EQ(orx_depth_to_point_cloud(depth.data(), depth.size(), &k, one_shot.data(), depth.size()), ORX_STATUS_OK);
  // The cached filter and the one-shot conversion must agree on every pixel.
  for (const std::vector<float>* points : std::array<const std::vector<float>*, 2>{&cached, &one_shot}) {
    for (const Expect& e : expected) {
      const float* p = points->data() + 3 * e.pixel;
      SCOPED_TRACE("pixel " + std::to_string(e.pixel));
      if (!e.valid) {
        EXPECT_TRUE(all_nan(p));
        continue;
      }
      EXPECT_NEAR(p[0], e.x, 1e-7);
      EXPECT_NEAR(p[1], e.y, 1e-7);
      EXPECT_FLOAT_EQ(p[2], e.z);
    }
  }
}

TEST(PointCloudFilter, DecimationWritesInvalidPointsAndKeepsTheCount) {
  // At decimation 2 only pixels with even u and even v are converted, 4 of 16; the rest become NaN
  // or, with invalid_as_zero, positive zeros.
  const orx_intrinsics k = intrinsics(4, 4, 50, 50, 2, 2);
  const std::vector<uint16_t> depth(16, 800);
  for (uint32_t invalid_as_zero : {0u, 1u}) {
    Filter filter(2, invalid_as_zero);
    const auto out = filter.apply(depth, k);
    ASSERT_EQ(out.size(), 16u * 3);  // width x height points, decimated or not
    for (uint32_t v = 0; v < 4; ++v)
      for (uint32_t u = 0; u < 4; ++u) {
        const float* p = out.data() + 3 * (v * 4 + u);
        SCOPED_TRACE("u " + std::to_string(u) + " v " + std::to_string(v) + " zero " + std::to_string(invalid_as_zero));
        if (u % 2 == 0 && v % 2 == 0) {
          // 800 / 1000 = 0.8.
          EXPECT_FLOAT_EQ(p[2], 0.8f);
        } else if (invalid_as_zero) {
          EXPECT_EQ(p[0], 0.0f);
          EXPECT_EQ(p[1], 0.0f);
          EXPECT_EQ(p[2], 0.0f);
          // signbit rules out a negative zero.
          EXPECT_FALSE(std::signbit(p[0]));
        } else {
          EXPECT_TRUE(all_nan(p));
        }
      }
  }
}

TEST(PointCloudFilter, DepthUnitScalesZ) {
  Filter filter(1, 0, 0.5f);
  const auto out = filter.apply({1000}, intrinsics(1, 1, 10, 10, 0, 0));
  // 1000 / 1000 x 0.5 = 0.5.
  EXPECT_FLOAT_EQ(out[2], 0.5f);
}

TEST(PointCloudFilter, OneUlpIntrinsicsChangeRebuildsTheRays) {
  // cx exactly 1 puts column 1 on the optical axis (x = 0); one step up it no longer is.
  const std::vector<uint16_t> depth(4 * 2, 1000);
  const orx_intrinsics before = intrinsics(4, 2, 100, 100, 1.0f, 0.5f);
  orx_intrinsics after = before;
  after.cx = std::nextafter(1.0f, 2.0f);
  Filter cached(1);
  const auto first = cached.apply(depth, before);
  // Pixel 1 sits exactly on cx = 1, so (1 - 1) x 1 / 100 is exactly 0.
  EXPECT_EQ(first[3 * 1], 0.0f);
  const auto second = cached.apply(depth, after);
  Filter fresh(1);
  // A bitwise match with a fresh filter shows that no ray computed for the old cx was reused.
  EXPECT_TRUE(bit_equal(second, fresh.apply(depth, after)));
  EXPECT_NE(second[3 * 1], 0.0f);
  // Back again, and after a reset, the results are those of a fresh filter too.
  EXPECT_TRUE(bit_equal(cached.apply(depth, before), first));
  orx_point_cloud_filter_reset(cached.handle);
  EXPECT_TRUE(bit_equal(cached.apply(depth, after), second));
  // A change of geometry alone (same focal lengths and centre) also rebuilds.
  const std::vector<uint16_t> wider(8 * 2, 1000);
  Filter fresh_wide(1);
  EXPECT_TRUE(bit_equal(cached.apply(wider, intrinsics(8, 2, 100, 100, 1.0f, 0.5f)),
                        fresh_wide.apply(wider, intrinsics(8, 2, 100, 100, 1.0f, 0.5f))));
}

TEST(PointCloudFilter, RejectedArguments) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    orx_point_cloud_filter_config config;
    const char* text;
  };
  // Each case changes one field of the accepted config {20, 1, 1, 0, 1.0f}: size, version,
  // decimation, invalid_as_zero, unit.
  const Case creates[] = {
      {"decimation 0", {20, 1, 0, 0, 1.0f}, "point-cloud filter configuration is invalid"},
      {"unit 0", {20, 1, 1, 0, 0.0f}, "point-cloud filter configuration is invalid"},
      {"unit NaN", {20, 1, 1, 0, nan}, "point-cloud filter configuration is invalid"},
      {"invalid_as_zero 2", {20, 1, 1, 2, 1.0f}, "point-cloud filter configuration is invalid"},
      {"size 16", {16, 1, 1, 0, 1.0f}, "point-cloud filter configuration is invalid"},
      {"version 2", {20, 2, 1, 0, 1.0f}, "point-cloud filter configuration is invalid"},
  };
  for (const Case& c : creates) {
    // The out slot starts non-null so the test can see the failed create clear it.
    orx_point_cloud_filter* out = reinterpret_cast<orx_point_cloud_filter*>(0x1);
    EXPECT_EQ(orx_point_cloud_filter_create(&c.config, &out), ORX_STATUS_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(orx_get_last_error(), c.text) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;  // the out slot is cleared
  }
  orx_point_cloud_filter_config good{20, 1, 1, 0, 1.0f};
  // A null out pointer is refused with its own text.
  EXPECT_EQ(orx_point_cloud_filter_create(&good, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "output point-cloud filter is null");

  Filter filter(1);
  std::vector<uint16_t> depth(6, 1000);
  std::vector<float> points(18);
  struct ApplyCase {
    const char* name;
    orx_intrinsics k;
    uint64_t count, capacity;
  };
  // The first two cases break the count or the capacity against the 3 x 2 geometry, the rest break
  // the intrinsics; both entry points must refuse every one, each with its own text.
  const ApplyCase applies[] = {
      {"count mismatch", intrinsics(3, 2, 1, 1, 0, 0), 5, 6},
      {"capacity short", intrinsics(3, 2, 1, 1, 0, 0), 6, 5},
      {"fx 0", intrinsics(3, 2, 0, 1, 0, 0), 6, 6},
      {"cy NaN", intrinsics(3, 2, 1, 1, 0, nan), 6, 6},
      {"width 0", intrinsics(0, 2, 1, 1, 0, 0), 0, 6},
      {"size 31", orx_intrinsics{31, 1, 3, 2, 1, 1, 0, 0}, 6, 6},
  };
  for (const ApplyCase& c : applies) {
    EXPECT_EQ(orx_point_cloud_filter_apply(filter.handle, depth.data(), c.count, &c.k, points.data(), c.capacity),
              ORX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(orx_get_last_error(), "point-cloud filter buffers do not match the intrinsics geometry") << c.name;
    EXPECT_EQ(orx_depth_to_point_cloud(depth.data(), c.count, &c.k, points.data(), c.capacity),
              ORX_STATUS_INVALID_ARGUMENT)
        << c.name;
    EXPECT_STREQ(orx_get_last_error(), "point-cloud buffers do not match the camera intrinsics geometry") << c.name;
  }
  // Both accept a null handle and return.
  orx_point_cloud_filter_reset(nullptr);
  orx_point_cloud_filter_destroy(nullptr);
}

// The crop (x, y, w, h) is scaled to ow x oh: fx = 400 x 320 / 640 = 200, cx = (320 - 0) x 0.5 =
// 160. For the crop at (100, 40) with no scaling, cx = 320 - 100 = 220 and cy = 240 - 40 = 200.
TEST(IntrinsicsAdjust, CropAndResize) {
  const orx_intrinsics in = intrinsics(640, 480, 400, 410, 320, 240);
  struct Case {
    const char* name;
    uint32_t x, y, w, h, ow, oh;
    bool ok;
    float fx, fy, cx, cy;
  };
  const Case cases[] = {
      {"halve", 0, 0, 640, 480, 320, 240, true, 200, 205, 160, 120},
      {"crop then keep", 100, 40, 400, 400, 400, 400, true, 400, 410, 220, 200},
      {"one beyond the width", 1, 0, 640, 480, 320, 240, false, 0, 0, 0, 0},
      {"one beyond the height", 0, 0, 640, 481, 320, 240, false, 0, 0, 0, 0},
      {"zero output", 0, 0, 640, 480, 0, 240, false, 0, 0, 0, 0},
      {"huge offset does not wrap", 0xFFFFFFFFu, 0, 2, 480, 320, 240, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The output is prefilled with other values so every checked field must have been written.
    orx_intrinsics out = intrinsics(1, 1, 1, 1, 0, 0);
    out.size = 40;  // a larger caller record keeps its size word
    const orx_status st = orx_intrinsics_adjust(&in, c.x, c.y, c.w, c.h, c.ow, c.oh, &out);
    if (!c.ok) {
      EXPECT_EQ(st, ORX_STATUS_INVALID_ARGUMENT) << c.name;
      EXPECT_STREQ(orx_get_last_error(), "intrinsics crop/output geometry is invalid") << c.name;
      continue;
    }
    ASSERT_EQ(st, ORX_STATUS_OK) << c.name;
    EXPECT_EQ(out.size, 40u);
    EXPECT_EQ(out.width, c.ow);
    EXPECT_EQ(out.height, c.oh);
    EXPECT_FLOAT_EQ(out.fx, c.fx) << c.name;
    EXPECT_FLOAT_EQ(out.fy, c.fy) << c.name;
    EXPECT_FLOAT_EQ(out.cx, c.cx) << c.name;
    EXPECT_FLOAT_EQ(out.cy, c.cy) << c.name;
  }
  orx_intrinsics same = in;  // input and output may be one record
  ASSERT_EQ(orx_intrinsics_adjust(&same, 0, 0, 640, 480, 320, 240, &same), ORX_STATUS_OK);
  EXPECT_FLOAT_EQ(same.cx, 160);
  // A size word of 8 is too small for an output record.
  orx_intrinsics bad_out{.size = 8, .version = 1, .width = 0, .height = 0, .fx = 0, .fy = 0, .cx = 0, .cy = 0};
  EXPECT_EQ(orx_intrinsics_adjust(&in, 0, 0, 640, 480, 320, 240, &bad_out), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "intrinsics output is null, too small, or uses an unsupported ABI version");
}

// A geometry whose ray table no host can hold is an allocation failure with the library's own text,
// not an escaped length error; the filter stays usable for the next, sane frame.
TEST(PointCloudFilter, RayTableBeyondTheHostIsAnAllocationFailure) {
  Filter filter(1);
  uint16_t depth[1] = {1000};
  float points[3] = {};
  // Count and capacity both equal width x height, so the geometry check passes and the allocation
  // of the ray table is what fails.
  const uint64_t huge = uint64_t{1} << 62;  // 2^31 x 2^31 pixels: twice that many floats
  const orx_intrinsics k = intrinsics(1u << 31, 1u << 31, 100, 100, 0, 0);
  EXPECT_EQ(orx_point_cloud_filter_apply(filter.handle, depth, huge, &k, points, huge), ORX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "failed to allocate the point-cloud ray table");
  // A sane 1 x 1 frame right afterwards still converts: 1000 gives z 1.0.
  const auto out = filter.apply({1000}, intrinsics(1, 1, 100, 100, 0, 0));
  EXPECT_FLOAT_EQ(out[2], 1.0f);
}

}  // namespace
