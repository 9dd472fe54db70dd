// Quality gates P1..P7 with their edge values, the verdict line, and the quality_report.json text.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "calib/quality.h"

namespace orx::calib {
namespace {

// Builds a report in which all seven gates pass, so each case below changes one field and only the
// targeted gate should move. Worked margins: ROI ratio 0.859 against the 0.4 limit, baseline
// exactly the expected 40 mm, and TY/|T| = 0.5/40.0036 ≈ 0.0125 against 0.2.
QualityReport passing_report() {
  QualityReport r;
  r.capture_path = "/runs/r1";
  r.calib_path = "/runs/r1/calib";
  r.pattern_cols = 9;
  r.pattern_rows = 6;
  r.spacing_mm = 25.0;
  r.captured_poses = 12;
  r.image_width = 640;
  r.image_height = 480;
  r.valid_poses = 12;
  r.left_rms_px = 0.125;
  r.right_rms_px = 0.25;
  r.stereo_rms_px = 0.3;
  r.left_intrinsics = {400, 401, 320, 240};
  r.right_intrinsics = {402, 403, 321, 241};
  r.translation_mm = {-40, 0.5, 0.2};
  r.baseline_mm = 40.0;
  r.expect_baseline_mm = 40;
  r.baseline_tolerance_mm = 2;
  r.valid_roi = ValidRoi{10, 12, 600, 440};
  // Area of the valid region over the image area: 264000 / 307200 = 0.859375.
  r.valid_roi_ratio = 600.0 * 440 / (640.0 * 480);
  r.epipolar_residual_px = EpipolarResidual{0.1, 0.4};
  r.chessboard_pitch_px = ChessboardPitch{30.5, 20};
  return r;
}

// One row of the edge-value table: a change to the passing report, the gate code it targets, and
// the level that gate and the overall verdict must then reach.
struct GateCase {
  const char* name;
  void (*change)(QualityReport&);
  const char* code;
  GateLevel level;
};

// Walks every gate's metrics in order and returns the first with that name; throwing when none
// matches makes the test fail instead of reading a metric that is not there.
const GateMetric& find_metric(const GateVerdict& v, const std::string& name) {
  for (const auto& g : v.gates)
    for (const auto& m : g.metrics)
      if (m.name == name) return m;
  throw std::runtime_error("no metric " + name);
}

TEST(QualityGates, EdgeValues) {
  // Each limit is probed from both sides: 8 poses pass and 7 fail, RMS 0.5 passes, baseline 42 (40
  // + 2) passes while 42.1 fails, ROI ratio 0.4 passes and 0.39 fails. A NaN value must give fail,
  // while an absent measurement (reset optional, zero translation, zero focal) must give missing.
  const GateCase cases[] = {
      {"all_pass", [](QualityReport&) {}, "P1", GateLevel::pass},
      {"eight_poses_pass", [](QualityReport& r) { r.valid_poses = 8; }, "P1", GateLevel::pass},
      {"seven_poses_fail", [](QualityReport& r) { r.valid_poses = 7; }, "P1", GateLevel::fail},
      {"rms_at_limit_passes", [](QualityReport& r) { r.stereo_rms_px = 0.5; }, "P2", GateLevel::pass},
      {"rms_nan_fails", [](QualityReport& r) { r.stereo_rms_px = std::nan(""); }, "P2", GateLevel::fail},
      {"left_eye_rms_fails", [](QualityReport& r) { r.left_rms_px = 0.51; }, "P2", GateLevel::fail},
      {"no_epipolar_sample", [](QualityReport& r) { r.epipolar_residual_px.reset(); }, "P3", GateLevel::missing},
      {"epipolar_above", [](QualityReport& r) { r.epipolar_residual_px->mean = 0.6; }, "P3", GateLevel::fail},
      {"ty_large",
       [](QualityReport& r) {
         // TY/|T| = 10 / sqrt(1600 + 100) = 10 / 41.23 ≈ 0.2425, which exceeds the 0.2 limit.
         r.translation_mm = {-40, 10, 0};
       },
       "P4", GateLevel::fail},
      {"zero_translation",
       [](QualityReport& r) {
         // A zero vector has no norm to divide by, so the ratio cannot be formed and P4 is
         // expected to be missing, not failed.
         r.translation_mm = {0, 0, 0};
       },
       "P4", GateLevel::missing},
      {"focal_ratio_fails", [](QualityReport& r) { r.left_intrinsics[0] = 400, r.right_intrinsics[0] = 413; }, "P5",
       GateLevel::fail},
      {"focal_zero_missing", [](QualityReport& r) { r.left_intrinsics[0] = 0; }, "P5", GateLevel::missing},
      {"baseline_42_passes", [](QualityReport& r) { r.baseline_mm = 42.0; }, "P6", GateLevel::pass},
      {"baseline_42_1_fails", [](QualityReport& r) { r.baseline_mm = 42.1; }, "P6", GateLevel::fail},
      {"baseline_nan_fails", [](QualityReport& r) { r.baseline_mm = std::nan(""); }, "P6", GateLevel::fail},
      {"roi_ratio_at_limit", [](QualityReport& r) { r.valid_roi_ratio = 0.4; }, "P7", GateLevel::pass},
      {"roi_ratio_below", [](QualityReport& r) { r.valid_roi_ratio = 0.39; }, "P7", GateLevel::fail},
      {"no_region", [](QualityReport& r) { r.valid_roi.reset(); }, "P7", GateLevel::missing},
  };
  // Every case starts from a fresh passing report, so no change carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityReport r = passing_report();
    c.change(r);
    const GateVerdict v = build_quality_gates(r);
    // The gates must come back as exactly P1..P7 in that order; only the targeted one may differ
    // from pass.
    ASSERT_EQ(v.gates.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(v.gates[i].code, "P" + std::to_string(i + 1));
      const GateLevel want = v.gates[i].code == c.code ? c.level : GateLevel::pass;
      EXPECT_EQ(v.gates[i].level, want) << v.gates[i].code;
    }
    // With a single gate changed, the overall verdict must equal that gate's level, including pass
    // for the unchanged case.
    EXPECT_EQ(v.overall, c.level);
  }
}

// Several gates fail at once here, so each metric's value, limit text and detail text can be
// checked in one verdict.
TEST(QualityGates, MetricValuesLimitsAndDetails) {
  QualityReport r = passing_report();
  r.translation_mm = {-40, 10, 0};
  r.left_intrinsics[0] = 400;
  r.right_intrinsics[0] = 413;
  r.baseline_mm = 42.1;
  const GateVerdict v = build_quality_gates(r);
  // 10 / 41.231056 = 0.24254, matching the |T| printed in the detail.
  EXPECT_NEAR(*find_metric(v, "TY_over_norm").value, 0.2425, 1e-4);
  EXPECT_EQ(find_metric(v, "TY_over_norm").detail, "TY=10.000000 mm, |T|=41.231056 mm");
  EXPECT_EQ(find_metric(v, "TY_over_norm").limit, "<= 0.2");
  // 13 / 400 = 0.0325, so the focal difference is taken relative to 400 here rather than 413
  // (which would give 0.0315).
  EXPECT_NEAR(*find_metric(v, "focal_ratio").value, 0.0325, 1e-12);
  EXPECT_EQ(find_metric(v, "focal_ratio").detail, "fx_left=400.0000000000 fx_right=413.0000000000");
  EXPECT_EQ(find_metric(v, "focal_ratio").limit, "<= 0.03");
  EXPECT_EQ(find_metric(v, "baseline").limit, "40 ± 2 mm");
  // |42.1 - 40| = 2.1 mm, printed with six decimals.
  EXPECT_EQ(find_metric(v, "baseline").detail, "deviation 2.100000 mm");
  EXPECT_EQ(find_metric(v, "valid_poses").limit, ">= 8 pose");
  EXPECT_EQ(find_metric(v, "valid_poses").detail, "captured 12 poses, 12 of them entered the solve");
  // The value is optional, so these compare through std::optional and also confirm each eye's RMS
  // is stored separately.
  EXPECT_EQ(find_metric(v, "left_rms").value, 0.125) << "each eye carries its own RMS";
  EXPECT_EQ(find_metric(v, "right_rms").value, 0.25);
  EXPECT_EQ(find_metric(v, "stereo_rms").value, 0.3);
  EXPECT_EQ(find_metric(v, "valid_roi_ratio").limit, ">= 0.4");

  // With |T| = 40.0036: TY 0.5 gives 0.0125 and TZ 0.2 gives 0.005.
  QualityReport small = passing_report();
  small.translation_mm = {-40, 0.5, 0.2};
  const GateVerdict sv = build_quality_gates(small);
  EXPECT_NEAR(*find_metric(sv, "TY_over_norm").value, 0.0125, 1e-4);
  EXPECT_NEAR(*find_metric(sv, "TZ_over_norm").value, 0.005, 1e-4);
}

TEST(QualitySummary, NamesEachGateThatDidNotPass) {
  struct Case {
    const char* name;
    void (*change)(QualityReport&);
    const char* want;
  };
  // The expected summary lists the non-passing gates in order, separated by "; ", each with its
  // level and its non-passing metric names joined by "/".
  const Case cases[] = {
      {"pass", [](QualityReport&) {}, "quality gates P1..P7 all passed"},
      {"p2_fail_p7_missing",
       [](QualityReport& r) {
         r.stereo_rms_px = r.left_rms_px = r.right_rms_px = 0.9;
         r.valid_roi.reset();
       },
       "quality gates not all passed: P2 (fail: left_rms/right_rms/stereo_rms); P7 (missing: valid_roi_ratio)"},
      {"fail_and_missing_in_one_gate",
       [](QualityReport& r) {
         // Only left_rms is NaN, so P2 fails and names just that metric; the removed epipolar
         // sample makes P3 missing.
         r.left_rms_px = std::nan("");
         r.epipolar_residual_px.reset();
       },
       "quality gates not all passed: P2 (fail: left_rms); P3 (missing: epipolar_mean)"},
  };
  for (const auto& c : cases) {
    QualityReport r = passing_report();
    c.change(r);
    auto v = build_quality_gates(r);
    // gate_summary_text reads the gates and level stored on the report, so the verdict is copied
    // back before calling it.
    r.gates = v.gates;
    r.gate_level = v.overall;
    EXPECT_EQ(gate_summary_text(r), c.want) << c.name;
  }
  // A failing gate that also holds a missing metric: both metric names are listed under the gate's
  // own level.
  QualityGate mixed{"P4",
                    GateLevel::fail,
                    {{"TY_over_norm", 0.3, "<= 0.2", GateLevel::fail, {}, {}},
                     {"TZ_over_norm", {}, "<= 0.2", GateLevel::missing, {}, {}}}};
  EXPECT_EQ(describe_failed_gate(mixed), "P4 (fail: TY_over_norm/TZ_over_norm)");
}

TEST(QualityReportJson, KeyOrderNumbersAndOptionalMembers) {
  QualityReport r = passing_report();
  // NaN right RMS fails P2 and the absent epipolar sample makes P3 missing, so the overall level
  // written out is fail.
  r.epipolar_residual_px.reset();
  r.right_rms_px = std::nan("");
  auto v = build_quality_gates(r);
  r.gates = v.gates;
  r.gate_level = v.overall;
  // Serialisation returns a result that can carry an error, so it must be ok before the text is
  // read.
  auto text = serialize_quality_report(r);
  ASSERT_TRUE(text.ok());
  const std::string& s = *text;
  // The text ends in exactly one newline.
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s[s.size() - 2], '\n');
  // rfind with position 0 acts as a starts-with check on the first three lines.
  EXPECT_EQ(s.rfind("{\n  \"capture_path\": \"/runs/r1\",\n  \"calib_path\": \"/runs/r1/calib\",\n", 0), 0u);
  // Checked verbatim: whole-number doubles keep ".0", NaN and absent optionals become null, empty
  // lists are [], nested members indent four spaces, and the final member has no trailing comma.
  for (const char* line :
       {"  \"spacing_mm\": 25.0,\n", "  \"baseline_mm\": 40.0,\n", "  \"right_rms_px\": null,\n",
        "  \"left_rms_px\": 0.125,\n", "  \"rejected_poses\": [],\n", "  \"model_roi\": null,\n",
        "  \"epipolar_residual_px\": null,\n", "  \"target\": \"chessboard\",\n", "  \"input_mode\": \"pairs\",\n",
        "  \"gate_level\": \"fail\",\n", "  \"status\": \"fail\"\n", "    \"TX\": -40.0,\n", "    \"median\": 30.5,\n"})
    EXPECT_NE(s.find(line), std::string::npos) << line;

  // ordered_json keeps members in file order, so the collected key list checks the order the
  // serializer writes.
  const auto j = nlohmann::ordered_json::parse(s);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  const std::vector<std::string> want{"capture_path",
                                      "calib_path",
                                      "pattern_inner_corners",
                                      "spacing_mm",
                                      "target",
                                      "input_mode",
                                      "captured_poses",
                                      "image_size",
                                      "valid_poses",
                                      "rejected_poses",
                                      "left_rms_px",
                                      "right_rms_px",
                                      "stereo_rms_px",
                                      "left_camera_intrinsics",
                                      "right_camera_intrinsics",
                                      "translation_mm",
                                      "baseline_mm",
                                      "expect_baseline_mm",
                                      "baseline_tolerance_mm",
                                      "valid_roi",
                                      "model_roi",
                                      "valid_roi_ratio",
                                      "epipolar_residual_px",
                                      "chessboard_pitch_px",
                                      "gates",
                                      "gate_level",
                                      "status"};
  EXPECT_EQ(keys, want);
  // The translation gains a derived norm: sqrt(40² + 0.5² + 0.2²) = 40.0036.
  EXPECT_EQ(j["translation_mm"].dump(), R"({"TX":-40.0,"TY":0.5,"TZ":0.2,"norm":40.00362483575707})");
  // The valid region is written as a flat array of its four fields in declaration order.
  EXPECT_EQ(j["valid_roi"].dump(), "[10,12,600,440]");

  // Members absent on a metric are omitted, not written as null: P1's first metric has a detail
  // but no unit, and P2's first has a " px" unit (leading space included) but no detail.
  const auto& p1 = j["gates"][0]["metrics"][0];
  EXPECT_TRUE(p1.contains("detail"));
  EXPECT_FALSE(p1.contains("unit"));
  const auto& p2 = j["gates"][1]["metrics"][0];
  EXPECT_EQ(p2["unit"], " px");
  EXPECT_FALSE(p2.contains("detail"));
  // gates[1].metrics[1] is right_rms, the NaN set above.
  EXPECT_TRUE(j["gates"][1]["metrics"][1]["value"].is_null()) << "NaN is written as null";
  const auto& p3 = j["gates"][2]["metrics"][0];
  // A missing measurement still writes its value member, as null, alongside level "missing".
  EXPECT_TRUE(p3["value"].is_null());
  EXPECT_FALSE(p3.contains("unit"));
  EXPECT_EQ(p3["level"], "missing");
  std::vector<std::string> metric_keys;
  // P4's first metric: its keys must appear as name, value, limit, level, detail, with no unit
  // member.
  for (const auto& [k, _] : j["gates"][3]["metrics"][0].items()) metric_keys.push_back(k);
  EXPECT_EQ(metric_keys, (std::vector<std::string>{"name", "value", "limit", "level", "detail"}));
}

TEST(QualityMeasures, PitchAndEpipolarFromCorners) {
  // Two rows of three corners 10 px apart, and a shorter last row.
  std::vector<StereoCorners> caps{{{{0, 0}, {10, 0}, {20, 0}, {0, 10}, {12, 10}, {24, 10}, {0, 20}, {4, 20}}, {}}};
  // Cols 3 splits the eight corners into rows of 3, 3 and 2; the in-row gaps are 10, 10, 12, 12
  // and 4, giving min 4 and median 10.
  auto pitch = chessboard_pitch(caps, 3);
  ASSERT_TRUE(pitch);
  EXPECT_DOUBLE_EQ(pitch->min, 4);
  EXPECT_DOUBLE_EQ(pitch->median, 10);  // samples 4, 10, 10, 12, 12
  std::vector<StereoCorners> even{{{{0, 0}, {10, 0}, {0, 10}, {12, 10}}, {}}};
  // Two samples, 10 and 12: with an even count the median is the mean of the middle pair, 11.
  EXPECT_DOUBLE_EQ(chessboard_pitch(even, 2)->median, 11);
  // With one column each row holds a single corner, so there are no gaps to measure and no result.
  EXPECT_FALSE(chessboard_pitch(caps, 1));

  // Two identical distortion-free cameras with identity rotation and the same projection, so
  // rectification only applies the fisheye angle mapping.
  StereoSolution s;
  s.left = s.right = CameraIntrinsics{300, 300, 320, 240, 0, 0, 0, 0};
  s.r1 = s.r2 = Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.p1 = s.p2 = Mat34{300, 0, 320, 0, 0, 300, 240, 0, 0, 0, 1, 0};
  // Without distortion the fisheye angle is atan(r): 150 px off centre rectifies to 300 * tan(0.5).
  std::vector<StereoCorners> pairs{{{{320, 240}, {320, 240}}, {{320, 240}, {320, 390}}},
                                   {{{1, 1}}, {{1, 1}, {2, 2}}}};  // lengths differ: skipped
  // The first pair has a zero residual at the centre and 300 * tan(0.5) ≈ 163.9 px for the corner
  // 150 px lower; max is that and the mean over two corners is half of it. The second pair is
  // dropped for its unequal corner counts.
  auto epi = epipolar_residual(pairs, s);
  ASSERT_TRUE(epi);
  EXPECT_NEAR(epi->max, 300 * std::tan(0.5), 1e-9);
  EXPECT_NEAR(epi->mean, 150 * std::tan(0.5), 1e-9);
  // With no pairs there is nothing to average, so no result.
  EXPECT_FALSE(epipolar_residual({}, s));
}

}  // namespace
}  // namespace orx::calib
