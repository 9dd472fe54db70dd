// Solver against a known fisheye stereo rig: recovered intrinsics and baseline, degenerate batches,
// the conditioning-check texts and the point undistortion.
#include <gtest/gtest.h>

#include <cmath>

#include "calib/opencv_solve.h"
#include "calib/solve.h"
#include "calib/synthetic_rig.h"

namespace orx::calib {
namespace {

using testing::Rig;

// Builds solver input from the synthetic rig: the pattern geometry, then one pose per board
// placement labelled pose_1, pose_2 and so on. The seeded generator makes the added noise repeat
// identically on every run.
StereoSolveInput input_from(const Rig& rig, const std::vector<testing::BoardPose>& poses, double noise,
                            unsigned seed = 7) {
  std::mt19937 rng(seed);
  StereoSolveInput in;
  in.pattern_cols = rig.cols;
  in.pattern_rows = rig.rows;
  in.spacing_mm = rig.spacing_mm;
  for (std::size_t i = 0; i < poses.size(); ++i)
    in.poses.push_back(rig.calibration_pose(poses[i], "pose_" + std::to_string(i + 1), noise, rng));
  return in;
}

// One tolerance set per noise level: how far recovered focal, centre and baseline may drift and
// the largest accepted RMS.
struct GroundTruthCase {
  const char* name;
  double noise_px;
  double focal_tol_px;
  double centre_tol_px;
  double baseline_tol_mm;
  double max_rms_px;
};

// Lets gtest print the case by its name.
void PrintTo(const GroundTruthCase& c, std::ostream* os) {
  *os << c.name;
}

class GroundTruth : public ::testing::TestWithParam<GroundTruthCase> {};

TEST_P(GroundTruth, RecoversTheRig) {
  const auto& c = GetParam();
  const Rig rig = Rig::standard();
  const auto poses = rig.spread_poses(14);
  ASSERT_EQ(poses.size(), 14u);
  // A note already present must stay first, so the solver is expected to add notes without
  // clearing the vector.
  std::vector<std::string> notes{"caller note"};
  auto fit = solve_stereo_fisheye(input_from(rig, poses, c.noise_px), notes);
  ASSERT_TRUE(fit.ok()) << fit.error().text();
  const StereoSolution s = build_stereo_solution(poses.size(), *fit, notes);
  EXPECT_EQ(s.notes.front(), "caller note");
  for (const auto& [got, want] : {std::pair{s.left, rig.left}, std::pair{s.right, rig.right}}) {
    EXPECT_NEAR(got.fx, want.fx, c.focal_tol_px);
    EXPECT_NEAR(got.fy, want.fy, c.focal_tol_px);
    EXPECT_NEAR(got.cx, want.cx, c.centre_tol_px);
    EXPECT_NEAR(got.cy, want.cy, c.centre_tol_px);
  }
  // |T| for a 50 mm baseline with 0.35 and 0.25 mm cross components: 50 * sqrt(1 + 0.185 / 2500) ≈
  // 50.00185 mm.
  EXPECT_NEAR(s.baseline_mm, 50.0 * std::sqrt(1 + (0.35 * 0.35 + 0.25 * 0.25) / 2500.0), c.baseline_tol_mm);
  EXPECT_NEAR(s.stereo_t[0], rig.t[0], c.baseline_tol_mm);
  // Each of the nine rotation entries must match to within 2e-3.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.stereo_r[i], rig.r[i], 2e-3) << i;
  EXPECT_LT(s.stereo_rms_px, c.max_rms_px);
  EXPECT_LT(s.left_rms_px, c.max_rms_px);
  EXPECT_LT(s.right_rms_px, c.max_rms_px);
  // The rectified P2 carries -f * baseline in its fourth entry, so dividing by f must give
  // -baseline to within 5 %.
  EXPECT_GT(s.p1[0], 1.0);
  EXPECT_NEAR(s.p2[3] / s.p2[0], -s.baseline_mm, 0.05 * s.baseline_mm);  // Tx of the rectified pair
}

// The exact case adds no noise and uses tight tolerances; the noisy case adds 0.15 px and loosens
// them.
INSTANTIATE_TEST_SUITE_P(Rig, GroundTruth,
                         ::testing::Values(GroundTruthCase{"exact", 0.0, 0.05, 0.05, 0.01, 0.01},
                                           GroundTruthCase{"noisy", 0.15, 1.0, 1.0, 0.3, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SolveFailures, ImageSizesThatDifferFailBeforeOpenCv) {
  const Rig rig = Rig::standard();
  auto in = input_from(rig, rig.spread_poses(3), 0.0);
  // One pose reports width 641 against 640 elsewhere; the solve must refuse before calibrating,
  // since one image size is shared by all poses.
  in.poses[2].width = 641;
  std::vector<std::string> notes{"kept"};
  auto fit = solve_stereo_fisheye(in, notes);
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().text(),
            "Calibration solve did not converge: image sizes differ between poses: fisheye intrinsics have only one "
            "image_size, so the solve is impossible");
  // A failed solve leaves the caller's notes exactly as they were.
  EXPECT_EQ(notes, std::vector<std::string>{"kept"});
}

TEST(SolveFailures, DegenerateBatchesGiveTheSolverTexts) {
  const Rig rig = Rig::standard();
  // Fronto-parallel boards far away: each view is a tiny flat patch, which OpenCV cannot initialise.
  std::vector<testing::BoardPose> far_flat;
  // Boards 3000 mm away with almost no tilt, each offset a little in X and Y.
  for (int i = 0; i < 6; ++i) far_flat.push_back({{0.02 * i, -0.01 * i, 0}, {-30.0 + 10 * i, 5.0 * i - 10, 3000.0}});
  std::vector<std::string> notes{"kept"};
  auto fit = solve_stereo_fisheye(input_from(rig, far_flat, 0.1, 1), notes);
  ASSERT_FALSE(fit.ok());
  const std::string text = fit.error().text();
  EXPECT_EQ(text.rfind("Calibration solve did not converge: ", 0), 0u) << text;
  EXPECT_NE(text.find("monocular calibration failed (one of the poses). OpenCV call failed: "), std::string::npos)
      << text;
  // The OpenCV assertion text is passed through with its code name and number.
  EXPECT_NE(text.find("(code: StsAssert, -215)"), std::string::npos) << text;
  EXPECT_EQ(notes, std::vector<std::string>{"kept"});
}

// Scripted per-eye outcomes for the conditioning-check rule (OpenCV's own failure is hard to provoke
// on demand, and the rule is about the texts and thresholds around it).
struct RetryCase {
  const char* name;
  std::vector<std::optional<double>> outcomes;  // rms per call; nullopt = failure
  bool retry_allowed;
  bool ok;
  int calls;
  std::string text_part;  // expected in the error text, or in the note on success
};

TEST(CheckCondRetry, FollowsTheRule) {
  const std::string cond = "CALIB_CHECK_COND - Ill-conditioned matrix for input array 1 (code: StsInternal, -3)";
  // The rule under test: the first call keeps the check; only a conditioning-check failure with
  // retry allowed earns one retry without it; the retry's RMS is accepted at 2.0 but refused at
  // 2.00001 or NaN; a failed retry or duplicate poses end in an error.
  const RetryCase cases[] = {
      {"first_fit_passes", {0.3}, true, true, 1, ""},
      {"retry_at_limit_accepted",
       {std::nullopt, 2.0},
       true,
       true,
       2,
       "left eye monocular fit triggered OpenCV's CALIB_CHECK_COND (the per-image extrinsics ill-conditioning "
       "check); retrying without the check passed: monocular RMS 2.0000 px"},
      {"retry_above_limit_refused",
       {std::nullopt, 2.00001},
       true,
       false,
       2,
       "; retrying without the check produced a divergent monocular RMS 2.0000 px solution, which is not used as "
       "the result. Moving"},
      {"retry_nan_refused", {std::nullopt, std::nan("")}, true, false, 2, "divergent monocular RMS NaN px"},
      {"retry_fails",
       {std::nullopt, std::nullopt},
       true,
       false,
       2,
       "ill-conditioned; retried once with CALIB_CHECK_COND dropped as the vendor setup does, and it still failed"},
      {"duplicates_forbid_retry",
       {std::nullopt},
       false,
       false,
       1,
       "pose 2 (b) make the extrinsics system ill-conditioned; this batch of poses contains duplicate captures, so "
       "the check cannot be dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    std::vector<bool> checks;
    // The scripted fitter records the check flag of each call and returns the next outcome; at()
    // throws if more calls are made than scripted.
    EyeFitter fitter = [&](bool check) {
      checks.push_back(check);
      EyeFitOutcome out;
      const auto& o = c.outcomes.at(static_cast<std::size_t>(calls++));
      if (o) {
        out.fit = EyeFit{cv::Mat::eye(3, 3, CV_64F), cv::Mat::zeros(4, 1, CV_64F), *o};
      } else {
        out.failure = cond;
      }
      return out;
    };
    std::vector<std::string> notes;
    auto r = calibrate_eye_with_retry(fitter, "left eye", {"a", "b", "c"}, c.retry_allowed, notes);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(calls, c.calls);
    // The first call always asks for the check, and a retry, when made, always drops it.
    EXPECT_TRUE(checks.front());
    if (calls > 1) {
      EXPECT_FALSE(checks[1]);
    }
    if (c.ok) {
      // A clean first fit leaves no note; an accepted retry leaves exactly one.
      EXPECT_EQ(notes.size(), c.text_part.empty() ? 0u : 1u);
      if (!c.text_part.empty()) {
        EXPECT_EQ(notes[0], c.text_part);
      }
    } else {
      // On failure nothing is noted; the reason lives only in the error text.
      EXPECT_TRUE(notes.empty());
      EXPECT_NE(r.error().text().find(c.text_part), std::string::npos) << r.error().text();
    }
  }
  // A failure that is not the conditioning check is never retried.
  int calls = 0;
  std::vector<std::string> notes;
  auto r = calibrate_eye_with_retry(
      [&](bool) {
        ++calls;
        // An assertion failure, not the conditioning check, so the rule must not retry it.
        return EyeFitOutcome{std::nullopt, "fabs(norm_u1) > 0 (code: StsAssert, -215)"};
      },
      "right eye", {}, true, notes);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.error().text(),
            "Calibration solve did not converge: right eye monocular calibration failed (one of the poses). OpenCV "
            "call failed: fabs(norm_u1) > 0 (code: StsAssert, -215)");
}

// Builds a fit that varies only focal, stereo RMS and translation; P2 carries Tx = -50 * focal as
// a rectified pair with a 50 unit baseline would.
StereoFit fit_with(double focal, double stereo_rms, Vec3 t) {
  StereoFit f;
  f.p1 = {focal, 0, 320, 0, 0, focal, 240, 0, 0, 0, 1, 0};
  f.p2 = {focal, 0, 320, -50 * focal, 0, focal, 240, 0, 0, 0, 1, 0};
  f.stereo_rms_px = stereo_rms;
  f.stereo_t = t;
  return f;
}

TEST(RefitRule, WhenTheFirstAttemptIsRefitted) {
  struct Case {
    const char* name;
    StereoFit fit;
    double max_eye_rms;
    bool refit;
  };
  // Almost pure X translation: TZ/|T| = 0.1/50 = 0.002, far below 0.2.
  const Vec3 along_x{-50, 0.1, 0.1};
  StereoFit nan_focals = fit_with(300, 0.2, along_x);
  nan_focals.p1[0] = nan_focals.p1[5] = nan_focals.p2[0] = nan_focals.p2[5] = std::nan("");
  StereoFit one_nan = fit_with(300, 0.2, along_x);
  one_nan.p2[5] = std::nan("");
  // Refit triggers: stereo RMS above 1.5 times the worst eye (0.3 = 1.5 * 0.2 does not, 0.30001
  // does), TZ/|T| above 0.2 (10/41.23 = 0.2425), a zero translation, a focal below 1 (exactly 1
  // does not), or all four focals NaN; a single NaN focal does not.
  const Case cases[] = {
      {"healthy", fit_with(300, 0.2, along_x), 0.2, false},
      {"rms_exactly_1_5x", fit_with(300, 0.3, along_x), 0.2, false},
      {"rms_above_1_5x", fit_with(300, 0.30001, along_x), 0.2, true},
      {"nan_eye_rms_ignored", fit_with(300, 0.2, along_x), std::fmax(std::nan(""), 0.2), false},
      {"tz_above_0_2", fit_with(300, 0.2, {-40, 0, 10}), 0.2, true},
      {"zero_translation", fit_with(300, 0.2, {0, 0, 0}), 0.2, true},
      {"focal_below_1", fit_with(0.9, 0.2, along_x), 0.2, true},
      {"focal_exactly_1", fit_with(1.0, 0.2, along_x), 0.2, false},
      {"all_focals_nan", nan_focals, 0.2, true},
      {"one_focal_nan_skipped", one_nan, 0.2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(refit_needed(c.fit, c.max_eye_rms), c.refit) << c.name;
  // 0.2 exactly: TZ / |T| with TX chosen so that the ratio is 0.2 to the last bit.
  const double tz = 1.0, tx = std::sqrt(24.0);
  ASSERT_EQ(std::abs(tz) / std::sqrt(tx * tx + tz * tz), 0.2);
  // A ratio of exactly 0.2 does not trigger, so the comparison is strict.
  EXPECT_FALSE(refit_needed(fit_with(300, 0.2, {-tx, 0, tz}), 0.2));
}

TEST(RefitRule, WhichAttemptIsKept) {
  struct Case {
    const char* name;
    StereoFit first, refit;
    AttemptChoice want;
  };
  const Vec3 t{-50, 0, 0};
  // The refit is kept only when its stereo RMS is strictly lower; a fit with focal below 1 loses
  // whatever its RMS, and when both are below 1 the result is degenerate.
  const Case cases[] = {
      {"lower_refit_rms_wins", fit_with(300, 0.4, t), fit_with(300, 0.3, t), AttemptChoice::refit},
      {"equal_rms_keeps_first", fit_with(300, 0.3, t), fit_with(300, 0.3, t), AttemptChoice::first},
      {"higher_refit_rms_keeps_first", fit_with(300, 0.3, t), fit_with(300, 0.5, t), AttemptChoice::first},
      {"unusable_first_takes_refit", fit_with(0.5, 0.1, t), fit_with(300, 0.9, t), AttemptChoice::refit},
      {"unusable_refit_keeps_first", fit_with(300, 0.9, t), fit_with(0.5, 0.1, t), AttemptChoice::first},
      {"both_degenerate", fit_with(0.5, 0.1, t), fit_with(0.2, 0.1, t), AttemptChoice::degenerate},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_attempt(c.first, c.refit), c.want) << c.name;
}

TEST(CheckCondIndex, FindsTheViewOpenCvNames) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  // The number after "input array" is read only when the text names CALIB_CHECK_COND; a
  // non-numeric index, no index or a value too large for size_t give no index.
  const Case cases[] = {
      {"CALIB_CHECK_COND - Ill-conditioned matrix for input array 3 (code: StsInternal, -3)", 3},
      {"CALIB_CHECK_COND - Ill-conditioned matrix for input array 12", 12},
      {"CALIB_CHECK_COND - Ill-conditioned matrix for input array x", std::nullopt},
      {"Ill-conditioned matrix for input array 3", std::nullopt},              // not the conditioning check
      {"CALIB_CHECK_COND input array 99999999999999999999999", std::nullopt},  // overflow
      {"CALIB_CHECK_COND without an index", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_check_cond_pose_index(c.text), c.want) << c.text;
}

TEST(EyeFailureText, NamesThePoseAndKeepsOpenCvText) {
  const std::vector<std::string> labels{"p1", "p2", "p3", "p4", "p5"};
  const std::string cond3 = "CALIB_CHECK_COND - Ill-conditioned matrix for input array 3 (code: StsInternal, -3)";
  const std::string cond7 = "CALIB_CHECK_COND - Ill-conditioned matrix for input array 7 (code: StsInternal, -3)";
  const std::string cond_x = "CALIB_CHECK_COND - Ill-conditioned matrix for input array ? (code: StsInternal, -3)";
  const std::string other = "bad things (code: StsBadArg, -5)";
  struct Case {
    std::string failure;
    std::optional<std::string> note;
    std::string want;
  };
  const std::string advice =
      ". Moving the chessboard closer or using a larger board (so each view's pitch is >= 20 px), or re-capturing "
      "this pose, will resolve it. OpenCV call failed: ";
  // OpenCV's index is zero-based: array 3 is pose 4, shown with its label p4; array 7 is past the
  // five labels, so only the number appears; an unreadable index falls back to "one of the poses".
  // A caller note follows after "; ", and other failures get the generic text without the advice.
  const Case cases[] = {
      {cond3, std::nullopt,
       "left eye monocular calibration is ill-conditioned: the corners of pose 4 (p4) make the extrinsics system "
       "ill-conditioned" +
           advice + cond3},
      {cond7, std::string("n"),
       "left eye monocular calibration is ill-conditioned: the corners of pose 8 make the extrinsics system "
       "ill-conditioned; n" +
           advice + cond7},
      {cond_x, std::nullopt,
       "left eye monocular calibration is ill-conditioned: the corners of one of the poses make the extrinsics "
       "system ill-conditioned" +
           advice + cond_x},
      {other, std::string("why"),
       "left eye monocular calibration failed (one of the poses); why. OpenCV call failed: " + other},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_eye_failure("left eye", labels, c.note, c.failure), c.want);
}

TEST(DuplicatePoses, OnePixelIsTheLimitInEitherEye) {
  CalibrationPose a{"a", {{10, 10}, {20, 10}}, {{5, 5}, {15, 5}}, 640, 480};
  struct Case {
    const char* name;
    double dx_left, dy_right;
    bool duplicate;
  };
  // A 1 px shift of one corner in either eye still counts as a duplicate; 1.01 px in either eye
  // does not.
  const Case cases[] = {{"identical", 0, 0, true},
                        {"one_pixel", 1.0, -1.0, true},
                        {"left_beyond", 1.01, 0, false},
                        {"right_beyond", 0, 1.01, false}};
  for (const auto& c : cases) {
    CalibrationPose b = a;
    b.left_corners[1].first += c.dx_left;
    b.right_corners[0].second += c.dy_right;
    EXPECT_EQ(poses_are_duplicates(a, b), c.duplicate) << c.name;
  }
  // Poses with different corner counts are never duplicates.
  CalibrationPose shorter = a;
  shorter.left_corners.pop_back();
  EXPECT_FALSE(poses_are_duplicates(a, shorter));
}

TEST(Undistort, MapsThroughRotationAndProjection) {
  const CameraIntrinsics k{300, 300, 320, 240, 0, 0, 0, 0};
  const Mat3 identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Mat34 p{300, 0, 320, 0, 0, 300, 240, 0, 0, 0, 1, 0};
  // The principal point has zero angle, so it maps to the principal point of the projection.
  auto centre = undistort_fisheye_point(320, 240, k, identity, p);
  ASSERT_TRUE(centre);
  EXPECT_DOUBLE_EQ(centre->first, 320);
  EXPECT_DOUBLE_EQ(centre->second, 240);
  // Without distortion theta_d = atan(r): a point at theta_d maps to tan(theta_d) on the rectified plane.
  auto off = undistort_fisheye_point(320 + 300 * 0.5, 240, k, identity, p);
  ASSERT_TRUE(off);
  EXPECT_NEAR(off->first, 320 + 300 * std::tan(0.5), 1e-6);
  const Mat3 flat{1, 0, 0, 0, 1, 0, 0, 0, 0};  // every ray ends on w2 = 0
  // With every ray's third component zero there is nothing to divide by, so no point is returned.
  EXPECT_FALSE(undistort_fisheye_point(400, 240, k, flat, p));
  const CameraIntrinsics nan_k{std::nan(""), 300, 320, 240, 0, 0, 0, 0};
  // A NaN focal length yields no point instead of a NaN coordinate.
  EXPECT_FALSE(undistort_fisheye_point(400, 240, nan_k, identity, p));
}

}  // namespace
}  // namespace orx::calib
