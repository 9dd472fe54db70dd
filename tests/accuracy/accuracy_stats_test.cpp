// The accuracy probe's arithmetic on synthetic depth: the plane fit against a known tilted plane with
// noise and outliers, the run statistics, verdict boundaries and the result record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "accuracy/accuracy_probe.h"
#include "accuracy/accuracy_stats.h"

namespace {

using namespace orx::accuracy;

constexpr double kPi = 3.14159265358979323846;

// Inverse depth of the plane n . P = 1 seen at pixel (x, y).
struct Plane {
  // The plane is n·P = 1 in camera coordinates in mm. nz = 0.001 with nx = ny = 0 is a flat target
  // at 1000 mm.
  double nx, ny, nz;
  Intrinsics k;
  // The pixel ray is ((x−cx)/fx, (y−cy)/fy, 1)·z, and n·P = 1 gives z = 1 / (n·ray). At x = cx, y
  // = cy this is 1/nz.
  double depth_at(double x, double y) const { return 1.0 / (nx * (x - k.cx) / k.fx + ny * (y - k.cy) / k.fy + nz); }
};

// Packs each 16-bit depth low byte first, two bytes per pixel, the layout add_frame reads. For
// example, 1000 becomes bytes 232 and 3.
std::vector<uint8_t> frame_bytes(const std::vector<uint16_t>& depth) {
  std::vector<uint8_t> out(depth.size() * 2);
  for (std::size_t i = 0; i < depth.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(depth[i]);
    out[2 * i + 1] = static_cast<uint8_t>(depth[i] >> 8);
  }
  return out;
}

TEST(PlaneFit, RecoversATiltedPlaneAndRejectsOutliers) {
  const Intrinsics k{500, 500, 320, 200};
  const double tilt = 20.0 * kPi / 180.0;
  // nx = tan 20° × 0.001 ≈ 0.000364, so depth changes along x only. At x = cx, depth is 1/0.001 =
  // 1000 mm.
  const Plane plane{std::tan(tilt) * 0.001, 0.0, 0.001, k};  // 1000 mm on the optical axis, turned about Y
  const Roi roi{260, 150, 120, 100};
  // The fixed seed keeps the noise, and so the tolerances below, reproducible.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.8);
  std::vector<DepthPoint> points;
  std::vector<bool> outlier;
  for (uint64_t i = 0; i < uint64_t{roi.width} * roi.height; ++i) {
    const auto [x, y] = roi_pixel_center(roi, i);
    // One pixel in 20 is an outlier: 600 of the 12000 ROI pixels, each 400 mm too deep.
    const bool bad = i % 20 == 3;  // 5 % flying pixels far behind the target
    points.push_back({x, y, plane.depth_at(x, y) + (bad ? 400.0 : noise(rng))});
    outlier.push_back(bad);
  }
  // The second argument is the rejection threshold. At 0.0, as in the plain fit below, the
  // outliers stay in.
  const PlaneFit fit = fit_inverse_depth_plane(points, 3.0, 3);
  ASSERT_TRUE(fit.fitted);
  // m0 is the fitted inverse depth at the principal point, so 1/m0 is the on-axis depth: 1/0.001 =
  // 1000.
  const double m0 = fit.a * k.cx + fit.b * k.cy + fit.c;
  EXPECT_NEAR(1.0 / m0, 1000.0, 0.5);
  // a·fx and b·fy turn the per-pixel slopes back into nx and ny. atan2 of their length against m0
  // is the angle between the normal and the optical axis: atan(tan 20°) = 20.
  EXPECT_NEAR(std::atan2(std::hypot(fit.a * k.fx, fit.b * k.fy), m0) * 180.0 / kPi, 20.0, 0.1);
  std::size_t rejected_outliers = 0, rejected_good = 0, outliers = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    outliers += outlier[i];
    if (!fit.inlier[i]) (outlier[i] ? rejected_outliers : rejected_good)++;
  }
  EXPECT_EQ(rejected_outliers, outliers);
  // Every flying pixel must be rejected, at the cost of fewer than 120 good ones (1 %).
  EXPECT_LT(rejected_good, points.size() / 100);

  const ResidualMetrics m = plane_residual_metrics(fit, points, k, true, 50.0);
  // The 0.8 mm noise lies along z. Seen along the tilted normal it shrinks by cos 20°, to about
  // 0.75 mm.
  EXPECT_NEAR(m.rms_plane_mm, 0.8 * std::cos(tilt), 0.1);  // depth noise seen along the plane's normal
  EXPECT_TRUE(m.has_subpixel);

  // Without rejection the outliers pull the plane away.
  const PlaneFit plain = fit_inverse_depth_plane(points, 0.0, 3);
  // Kept in, the 600 pixels 400 mm behind drag the on-axis depth more than 5 mm from 1000.
  EXPECT_GT(std::fabs(1.0 / (plain.a * k.cx + plain.b * k.cy + plain.c) - 1000.0), 5.0);
}

TEST(PlaneFit, DegenerateInputs) {
  struct Case {
    const char* name;
    std::vector<DepthPoint> points;
  };
  const Case cases[] = {
      {"three points", {{0, 0, 1000}, {1, 0, 1000}, {0, 1, 1000}}},
      {"collinear", {{0, 0, 1000}, {1, 0, 1000}, {2, 0, 1000}, {3, 0, 1000}}},
      {"only zero depths", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
  };
  // Each case is reported unfitted, yet every point stays marked as an inlier (1).
  for (const Case& c : cases) {
    const PlaneFit fit = fit_inverse_depth_plane(c.points, 3.0, 3);
    EXPECT_FALSE(fit.fitted) << c.name;
    EXPECT_EQ(fit.inlier, std::vector<uint8_t>(c.points.size(), 1)) << c.name;
  }
}

TEST(AccuracyStatistics, FlatTargetAndTiltedWall) {
  struct Case {
    const char* name;
    double tilt_deg;
    double expect_depth;
  };
  // The 30° case sets nz = 1/1500 and nx = tan 30°/1500, so its on-axis depth is 1500 mm.
  const Case cases[] = {{"fronto-parallel at 1000 mm", 0.0, 1000.0}, {"wall turned 30 degrees", 30.0, 1500.0}};
  for (const Case& c : cases) {
    const Intrinsics k{400, 400, 32, 24};
    const Plane plane{std::tan(c.tilt_deg * kPi / 180.0) / c.expect_depth, 0.0, 1.0 / c.expect_depth, k};
    const Roi roi{8, 8, 48, 32};
    AccuracyAccumulator acc(roi, k, 50.0);
    std::vector<uint16_t> depth(roi.width * roi.height);
    for (int frame = 0; frame < 4; ++frame) {
      for (std::size_t i = 0; i < depth.size(); ++i) {
        const auto [x, y] = roi_pixel_center(roi, i);
        // Rounding to whole millimetres is the only error added, which is why the RMS bound below
        // is 0.5.
        depth[i] = static_cast<uint16_t>(std::lround(plane.depth_at(x, y)));
      }
      // The same four frames are fed each time, so the temporal noise and drift must come out
      // exactly zero.
      acc.add_frame(frame_bytes(depth).data());
    }
    // The value given to finish reappears as s.fps: 2.0 here, 0 in the flat case below.
    const AccuracyStatistics s = acc.finish(2.0);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s.frames_used, 4u);
    EXPECT_DOUBLE_EQ(s.valid_ratio, 1.0);
    ASSERT_TRUE(s.plane_depth_mm);
    EXPECT_NEAR(*s.plane_depth_mm, c.expect_depth, 0.5);
    EXPECT_NEAR(s.tilt_deg, c.tilt_deg, 0.1);
    EXPECT_LT(s.rms_error_mm, 0.5);  // only the millimetre rounding
    EXPECT_DOUBLE_EQ(s.temporal_noise_mm, 0.0);
    EXPECT_DOUBLE_EQ(s.drift_mm, 0.0);
    EXPECT_DOUBLE_EQ(s.fps, 2.0);
    EXPECT_DOUBLE_EQ(s.outlier_ratio, 0.0);
  }
  // Exactly flat: a = b = 0, c = 0.001, no residual at all.
  const Intrinsics k{400, 400, 5, 5};
  // With no baseline (nullopt), no sub-pixel RMS can be derived.
  AccuracyAccumulator acc(Roi{0, 0, 10, 10}, k, std::nullopt);
  const std::vector<uint16_t> flat(100, 1000);
  acc.add_frame(frame_bytes(flat).data());
  const AccuracyStatistics s = acc.finish(0);
  EXPECT_NEAR(*s.plane_depth_mm, 1000.0, 1e-9);
  EXPECT_NEAR(s.tilt_deg, 0.0, 1e-9);
  EXPECT_NEAR(s.rms_error_mm, 0.0, 1e-9);
  EXPECT_FALSE(s.subpixel_rms_px);  // no baseline
  EXPECT_DOUBLE_EQ(s.fps, 0.0);
}

TEST(AccuracyStatistics, MissingDepthAndTemporalNoise) {
  const Intrinsics k{400, 400, 5, 5};
  const Roi roi{0, 0, 10, 10};
  // 0 and 65535 are both missing: a ROI of nothing but those measures nothing.
  AccuracyAccumulator empty(roi, k, 50.0);
  std::vector<uint16_t> depth(100, 0);
  // Even pixels read 65535 and odd ones 0, so all 100 are missing in every frame. The 10 frames
  // still count as used.
  for (std::size_t i = 0; i < depth.size(); i += 2) depth[i] = 65535;
  for (int f = 0; f < 10; ++f) empty.add_frame(frame_bytes(depth).data());
  const AccuracyStatistics none = empty.finish(1.0);
  EXPECT_EQ(none.frames_used, 10u);
  EXPECT_EQ(none.valid_ratio, 0.0);
  EXPECT_EQ(none.mean_map_points, 0u);
  EXPECT_FALSE(none.plane_fitted);
  EXPECT_FALSE(none.plane_depth_mm);
  EXPECT_FALSE(none.subpixel_rms_px);
  EXPECT_FALSE(none.subpixel_rms_frame_px);
  // With no valid pixel, every scalar statistic stays exactly 0 rather than NaN.
  for (double v : {none.mean_z_mm, none.spatial_std_mm, none.rms_error_mm, none.tilt_deg, none.temporal_noise_mm,
                   none.temporal_noise_median_mm, none.outlier_ratio, none.fill_ratio_spread, none.drift_mm})
    EXPECT_EQ(v, 0.0);

  // Pixel 0 alternates 990/1010 (std 11.55 over 4 frames); pixel 1 is valid in one frame only.
  AccuracyAccumulator acc(roi, k, 50.0);
  for (int f = 0; f < 4; ++f) {
    std::vector<uint16_t> d(100, 1000);
    d[0] = f % 2 ? 1010 : 990;
    d[1] = f == 0 ? 1000 : 0;
    // Frame 0 has 99 valid pixels and frames 1–3 have 98. This gives valid_ratio (99 + 3·98)/400
    // and a fill spread of 0.99 − 0.98 = 0.01.
    d[2] = 65535;  // never valid
    acc.add_frame(frame_bytes(d).data());
  }
  const AccuracyStatistics s = acc.finish(1.0);
  EXPECT_EQ(s.mean_map_points, 99u);  // pixel 1 is in the mean map, pixel 2 is not
  // Pixel 0 has mean 1000 and deviations of ±10. The squared deviations sum to 400, divided by 3
  // for the sample std: sqrt(133.3) ≈ 11.55.
  const double pixel0 = std::sqrt((4 * 100.0) / 3.0);
  // The other 97 pixels with at least two valid frames add zero, so the mean is 11.55/98 and the
  // median is 0.
  EXPECT_NEAR(s.temporal_noise_mm, pixel0 / 98.0, 1e-9);  // 98 pixels valid in two frames or more
  EXPECT_EQ(s.temporal_noise_median_mm, 0.0);
  EXPECT_NEAR(s.valid_ratio, (98.0 + 98.0 + 98.0 + 99.0) / 400.0, 1e-12);
  EXPECT_NEAR(s.fill_ratio_spread, 0.01, 1e-12);
}

TEST(Verdicts, Boundaries) {
  struct Case {
    double value, good, fair;
    const char* verdict;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {4.9, 5, 10, "good"}, {5, 5, 10, "good"},   {7, 5, 10, "fair"},        {10, 5, 10, "fair"},
      {12, 5, 10, "poor"},  {nan, 5, 10, "poor"}, {0.05, 0.05, 0.1, "good"}, {0.1000001, 0.05, 0.1, "poor"},
  };
  for (const Case& c : cases) EXPECT_STREQ(grade_at_most(c.value, c.good, c.fair), c.verdict) << c.value;
  struct Fill {
    double ratio;
    const char* verdict;
  };
  // grade_fill grades the other way, higher being better: 0.9 or more is good, 0.7 or more is
  // fair.
  const Fill fills[] = {{1.0, "good"}, {0.9, "good"}, {0.8999, "fair"}, {0.7, "fair"}, {0.6999, "poor"}, {nan, "poor"}};
  for (const Fill& f : fills) EXPECT_STREQ(grade_fill(f.ratio), f.verdict) << f.ratio;
}

// X in the comments below is the mm per pixel of disparity: 1000² / (500 × 50) = 40 at 1000 mm.
AccuracyStatistics statistics_at(double z_mm) {
  AccuracyStatistics s;
  s.frames_used = 40;
  s.mean_map_points = 100;
  s.plane_fitted = true;
  s.frame_plane_fitted = true;
  s.has_temporal_noise = true;
  s.plane_depth_mm = z_mm;
  s.working_z_mm = z_mm;
  s.valid_ratio = 0.95;
  s.duration_s = 1.333;
  s.rms_error_mm = 3.0;        // 0.075 X: fair
  s.rms_error_frame_mm = 5.0;  // 0.125 X: good
  s.temporal_noise_mm = 13.0;  // 0.325 X: poor
  s.subpixel_rms_px = 0.05;
  return s;
}

TEST(AccuracyResult, ReferenceVerdictsAndRecord) {
  ResultInputs in;
  in.roi = {1, 2, 3, 4};
  in.intrinsics = {500, 501, 320, 200};
  in.baseline_mm = 50;
  in.baseline_source = "manual";
  // The Z error is plane depth minus current distance: 1000 − 1004.9 = −4.9, within 5, so good.
  in.current_distance_mm = 1004.9;  // Z error -4.9 mm: good against [5, 10]
  in.frames_requested = 120;
  in.frames_captured = 50;
  in.run_error = "capture exceeded the 47 s limit";
  const auto r = build_accuracy_result(statistics_at(1000), in);
  const auto& ref = r["reference"];
  EXPECT_DOUBLE_EQ(ref["mmPerPx"].get<double>(), 40.0);  // 1000^2 / (500 x 50)
  // The disparity is fx·B/z = 500 × 50 / 1000 = 25 px.
  EXPECT_DOUBLE_EQ(ref["disparityPx"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(ref["quantizationMm"].get<double>(), 2.5);
  EXPECT_EQ(ref["zErrorLimitMm"], nlohmann::json::array({5.0, 10.0}));
  EXPECT_EQ(r["verdicts"], (nlohmann::json{{"fill", "good"},
                                           {"framePlanarity", "good"},
                                           {"noise", "poor"},
                                           {"planarity", "fair"},
                                           {"subpixel", "good"},
                                           {"zError", "good"}}));
  EXPECT_NEAR(r["zErrorMm"].get<double>(), -4.9, 1e-9);
  // The temporal noise in pixels is 13 mm divided by the 40 mm per pixel.
  EXPECT_NEAR(r["temporalNoisePx"].get<double>(), 13.0 / 40.0, 1e-12);
  // The note is built from frames used over frames requested (40 / 120), followed by the run
  // error.
  EXPECT_EQ(r["note"], "stopped early (40 / 120 frames): capture exceeded the 47 s limit");
  EXPECT_EQ(r["baselineSource"], "manual");
  // The pixel count is the ROI area, 3 × 4.
  EXPECT_EQ(r["pixelCount"], 12);
  EXPECT_FALSE(r.contains("savedTo"));
  EXPECT_EQ(r["summary"],
            "40 frames / 1.3s, fill rate 95.0%, plane depth 1000.0 mm, planarity RMS 3.00 mm (single frame 5.00 mm), "
            "temporal noise 13.00 mm, Z error -4.90 mm (-0.49%); reference: 1 px disparity \u2248 40.0 mm, "
            "quantization step 2.5 mm");
  // Keys ascending at every level, as the front end and the result file expect.
  const std::string text = r.dump();
  // nlohmann::json objects sort their keys by default, and these checks pin that order in the
  // dump.
  EXPECT_LT(text.find("\"baselineMm\""), text.find("\"baselineSource\""));
  EXPECT_LT(text.find("\"zErrorMm\""), text.find("\"zErrorPct\""));
  EXPECT_LT(text.find("\"disparityPx\""), text.find("\"distanceMm\""));

  // Z error grades at its limits: 7 fair, 12 poor.
  for (auto [distance, verdict] : {std::pair{1007.0, "fair"}, std::pair{1012.0, "poor"}}) {
    // Distance 1007 gives −7 (fair); 1012 gives −12 (poor).
    in.current_distance_mm = distance;
    EXPECT_EQ(build_accuracy_result(statistics_at(1000), in)["verdicts"]["zError"], verdict);
  }
}

TEST(AccuracyResult, WithoutBaselineOnlyFillIsGraded) {
  ResultInputs in;
  in.intrinsics = {500, 500, 320, 200};
  in.frames_requested = 40;
  AccuracyStatistics s = statistics_at(1000);
  s.subpixel_rms_px.reset();
  const auto r = build_accuracy_result(s, in);
  // With no baseline, every value derived from it is null rather than absent.
  EXPECT_TRUE(r["baselineMm"].is_null());
  EXPECT_FALSE(r.contains("baselineSource"));
  EXPECT_FALSE(r.contains("note"));
  EXPECT_TRUE(r["reference"].is_null());
  EXPECT_TRUE(r["temporalNoisePx"].is_null());
  EXPECT_TRUE(r["zErrorMm"].is_null());
  EXPECT_EQ(r["verdicts"]["fill"], "good");
  for (const char* key : {"planarity", "framePlanarity", "zError", "noise", "subpixel"})
    EXPECT_TRUE(r["verdicts"][key].is_null()) << key;
  const std::string summary = r["summary"];
  const std::string tail = "; no baseline, so no reference values";
  ASSERT_GE(summary.size(), tail.size());
  EXPECT_EQ(summary.substr(summary.size() - tail.size()), tail);
  // Nothing measured: no plane depth.
  AccuracyStatistics empty;
  empty.frames_used = 10;
  // A default statistics record has no plane depth, so the summary prints a dash in its place.
  EXPECT_NE(build_accuracy_result(empty, in)["summary"].get<std::string>().find("plane depth \u2014,"),
            std::string::npos);
}

TEST(ProbeRequest, FrameCountsAndTimeLimit) {
  struct Case {
    std::optional<uint32_t> frames, warmup;
    uint32_t f, w;
    double limit;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 120, 10, 50.5},
      {5, 0, 10, 0, 8.5},
      {1000, 100, 600, 60, 236.0},
      {100, 0, 100, 0, 40.0},
      {600, 60, 600, 60, 236.0},
      {10, 61, 10, 60, 29.5},
  };
  for (const Case& c : cases) {
    // Every case fits these rules: frames default to 120 within [10, 600], and warm-up defaults to
    // 10 capped at 60. The limit is 5 + 0.35 s per frame, e.g. 5 + 0.35 × 130 = 50.5.
    EXPECT_EQ(probe_frame_count(c.frames), c.f);
    EXPECT_EQ(probe_warmup_count(c.warmup), c.w);
    EXPECT_DOUBLE_EQ(probe_time_limit_s(c.f, c.w), c.limit);
  }
}

}  // namespace
