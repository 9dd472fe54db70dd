// The solver's policy around OpenCV's fisheye model: input matrices, the duplicate test, the per-eye
// conditioning-check retry, the refit with k3/k4 pinned and the choice of attempt; plus undistortion.
#include "calib/solve.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "calib/opencv_solve.h"
#include "numfmt.h"

namespace orx::calib {

namespace {

// Substring looked for in OpenCV failure texts to tell the conditioning-check failure apart from
// every other failure.
constexpr const char* kCheckCond = "CALIB_CHECK_COND";

// Per-pose inputs kept index-aligned: objects[i], left[i], right[i] and labels[i] all belong to
// pose i; retry_allowed is cleared once any two poses are duplicates.
struct SolveData {
  std::vector<cv::Mat> objects, left, right;
  std::vector<std::string> labels;
  cv::Size size;
  bool retry_allowed = true;
};

// One full solve; notes stay with the attempt so only the chosen attempt's notes reach the caller.
struct Attempt {
  StereoFit fit;
  std::vector<std::string> notes;
  double max_eye_rms = 0.0;
};

CalibError solve_failed(std::string text) {
  return SolveFailed{std::move(text)};
}

// Fits each eye alone with the conditioning retry, then the stereo pair from both eye fits, then
// rectification; pinned is passed to every fit and is true only for the refit.
Result<Attempt> run_attempt(const SolveData& data, bool pinned) {
  Attempt a;
  // The inner closure holds references to data and points, valid because each fitter is called
  // only inside this function while data is alive.
  auto fitter = [&](const std::vector<cv::Mat>& points) {
    return [&data, &points, pinned](bool check) {
      return calibrate_eye_fisheye(data.objects, points, data.size, pinned, check);
    };
  };
  auto left = calibrate_eye_with_retry(fitter(data.left), "left eye", data.labels, data.retry_allowed, a.notes);
  if (!left) return left.error();
  auto right = calibrate_eye_with_retry(fitter(data.right), "right eye", data.labels, data.retry_allowed, a.notes);
  if (!right) return right.error();
  // OpenCV reports failure by exception, turned here into a SolveFailed result carrying its text.
  try {
    PairFit pair = stereo_calibrate_fisheye(data.objects, data.left, data.right, *left, *right, data.size, pinned);
    Rectification rect = rectify_fisheye(pair.left, pair.right, pair.r, pair.t, data.size);
    a.fit.left = pair.left;
    a.fit.right = pair.right;
    a.fit.stereo_r = pair.r;
    a.fit.stereo_t = pair.t;
    a.fit.stereo_rms_px = pair.rms;
    a.fit.r1 = rect.r1;
    a.fit.r2 = rect.r2;
    a.fit.p1 = rect.p1;
    a.fit.p2 = rect.p2;
    a.fit.q = rect.q;
  } catch (const std::exception& e) {
    return solve_failed(opencv_failure_text(e));
  }
  a.fit.left_rms_px = left->rms;
  a.fit.right_rms_px = right->rms;
  a.max_eye_rms = std::fmax(left->rms, right->rms);  // a NaN gives way to the other value
  return a;
}

// One row per corner with two double channels for x and y, the layout the fisheye fits receive as
// image points.
cv::Mat points_matrix(const std::vector<Point2>& pts) {
  cv::Mat m(static_cast<int>(pts.size()), 1, CV_64FC2);
  for (std::size_t i = 0; i < pts.size(); ++i)
    m.at<cv::Vec2d>(static_cast<int>(i), 0) = cv::Vec2d(pts[i].first, pts[i].second);
  return m;
}

bool corners_agree(const std::vector<Point2>& a, const std::vector<Point2>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::abs(a[i].first - b[i].first) <= 1.0) || !(std::abs(a[i].second - b[i].second) <= 1.0)) return false;
  return true;
}

}  // namespace

// Tries with the check on; only a CALIB_CHECK_COND failure may be retried, once, with it off, and
// the retry is kept only if its RMS is at most kMaxRetryRmsPx, which a NaN RMS never satisfies.
Result<EyeFit> calibrate_eye_with_retry(const EyeFitter& fit, const std::string& eye,
                                        const std::vector<std::string>& labels, bool retry_allowed,
                                        std::vector<std::string>& notes) {
  EyeFitOutcome first = fit(true);
  if (first.fit) return std::move(*first.fit);
  if (first.failure.find(kCheckCond) == std::string::npos)
    return solve_failed(describe_eye_failure(eye, labels, std::nullopt, first.failure));
  // With duplicate poses in the batch the check stays on and the first failure is reported with
  // that reason.
  if (!retry_allowed)
    return solve_failed(describe_eye_failure(
        eye, labels, "this batch of poses contains duplicate captures, so the check cannot be dropped", first.failure));

  EyeFitOutcome retry = fit(false);
  if (!retry.fit)
    return solve_failed(describe_eye_failure(
        eye, labels, "retried once with CALIB_CHECK_COND dropped as the vendor setup does, and it still failed",
        retry.failure));
  // The divergent case reports the first failure text, so the pose named comes from the run with
  // the check on.
  if (!(retry.fit->rms <= kMaxRetryRmsPx))
    return solve_failed(describe_eye_failure(
        eye, labels,
        fmt::format("retrying without the check produced a divergent monocular RMS {} px solution, which is not "
                    "used as the result",
                    numfmt::fixed(retry.fit->rms, 4)),
        first.failure));
  notes.push_back(fmt::format(
      "{} monocular fit triggered OpenCV's CALIB_CHECK_COND (the per-image extrinsics ill-conditioning check); "
      "retrying without the check passed: monocular RMS {} px",
      eye, numfmt::fixed(retry.fit->rms, 4)));
  return std::move(*retry.fit);
}

// p1 and p2 are row-major 3x4, so indices 0 and 5 are the x and y focal terms; NaN entries are
// skipped, and if all four are NaN the result stays infinity. E.g. 300, 298, 0.4, 301 gives 0.4.
double smallest_rectified_focal(const StereoFit& f) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : {f.p1[0], f.p1[5], f.p2[0], f.p2[5]})
    if (!std::isnan(v)) m = std::min(m, v);
  return m;
}

// Rejects a non-finite minimum, which covers the all-NaN case, and any rectified focal below 1 px.
bool rectification_usable(const StereoFit& f) {
  const double m = smallest_rectified_focal(f);
  return std::isfinite(m) && m >= 1.0;
}

// Asks for a refit when a rectified focal is under 1 px, the stereo RMS exceeds 1.5 times the
// worse eye RMS (eye 0.3, stereo 0.5 > 0.45), the translation is zero or NaN, or |TZ|/|T| is above
// 0.2.
bool refit_needed(const StereoFit& fit, double max_eye_rms) {
  const double m = smallest_rectified_focal(fit);
  const auto& t = fit.stereo_t;
  const double norm2 = t[0] * t[0] + t[1] * t[1] + t[2] * t[2];
  if (!std::isfinite(m) || m < 1.0) return true;
  if (fit.stereo_rms_px > 1.5 * max_eye_rms) return true;
  if (!(norm2 > 0.0)) return true;
  return std::abs(t[2]) / std::sqrt(norm2) > 0.2;
}

// The refit wins only if usable and either the first is not or the refit has strictly lower stereo
// RMS; equal RMS keeps the first, and neither usable gives degenerate.
AttemptChoice choose_attempt(const StereoFit& first, const StereoFit& refit) {
  const bool first_usable = rectification_usable(first);
  if (rectification_usable(refit) && (!first_usable || first.stereo_rms_px > refit.stereo_rms_px))
    return AttemptChoice::refit;
  return first_usable ? AttemptChoice::first : AttemptChoice::degenerate;
}

bool poses_are_duplicates(const CalibrationPose& a, const CalibrationPose& b) {
  return corners_agree(a.left_corners, b.left_corners) && corners_agree(a.right_corners, b.right_corners);
}

// Reads the decimal number right after "input array " as a zero-based pose index; no
// conditioning-check text, no marker or no digits there give nullopt.
std::optional<std::size_t> find_check_cond_pose_index(const std::string& text) {
  if (text.find(kCheckCond) == std::string::npos) return std::nullopt;
  static constexpr std::string_view kMarker = "input array ";
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = text.data() + at + kMarker.size();
  const char* end = text.data() + text.size();
  std::size_t index = 0;
  auto [ptr, ec] = std::from_chars(begin, end, index);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return index;
}

std::string describe_eye_failure(const std::string& eye_label, const std::vector<std::string>& pose_labels,
                                 const std::optional<std::string>& note, const std::string& failure_text) {
  std::string pose = "one of the poses";
  if (auto i = find_check_cond_pose_index(failure_text)) {
    // The index is shown one-based, so index 3 becomes pose 4, with its label when the index falls
    // within pose_labels.
    pose =
        *i < pose_labels.size() ? fmt::format("pose {} ({})", *i + 1, pose_labels[*i]) : fmt::format("pose {}", *i + 1);
  }
  const std::string note_text = note ? "; " + *note : std::string();
  if (failure_text.find(kCheckCond) != std::string::npos)
    return fmt::format(
        "{} monocular calibration is ill-conditioned: the corners of {} make the extrinsics system "
        "ill-conditioned{}. Moving the chessboard closer or using a larger board (so each view's pitch is >= 20 "
        "px), or re-capturing this pose, will resolve it. OpenCV call failed: {}",
        eye_label, pose, note_text, failure_text);
  return fmt::format("{} monocular calibration failed ({}){}. OpenCV call failed: {}", eye_label, pose, note_text,
                     failure_text);
}

// Checks sizes, builds the shared inputs, runs an unpinned attempt and, only when refit_needed
// says so, a pinned refit, letting choose_attempt pick between them.
Result<StereoFit> solve_stereo_fisheye(const StereoSolveInput& input, std::vector<std::string>& notes) {
  if (input.poses.empty()) return solve_failed("no calibration poses were given");
  const auto width = input.poses.front().width;
  const auto height = input.poses.front().height;
  for (const auto& p : input.poses)
    if (p.width != width || p.height != height)
      return solve_failed(
          "image sizes differ between poses: fisheye intrinsics have only one image_size, so the solve is "
          "impossible");

  SolveData data;
  data.size = cv::Size(static_cast<int>(width), static_cast<int>(height));
  try {
    // Object points form a planar grid in row-major order with x along columns: 9 x 6 corners at
    // 25 mm give 54 points ending at (200, 125, 0); each pose gets its own clone.
    const int n = static_cast<int>(input.pattern_cols * input.pattern_rows);
    cv::Mat grid(n, 1, CV_64FC3);
    int k = 0;
    for (std::size_t j = 0; j < input.pattern_rows; ++j)
      for (std::size_t i = 0; i < input.pattern_cols; ++i)
        grid.at<cv::Vec3d>(k++, 0) =
            cv::Vec3d(static_cast<double>(i) * input.spacing_mm, static_cast<double>(j) * input.spacing_mm, 0.0);
    for (const auto& p : input.poses) {
      data.objects.push_back(grid.clone());
      data.left.push_back(points_matrix(p.left_corners));
      data.right.push_back(points_matrix(p.right_corners));
      data.labels.push_back(p.label);
    }
  } catch (const std::exception& e) {
    return solve_failed(opencv_failure_text(e));
  }
  // Compares every pair of poses; the outer condition ends the whole scan at the first duplicate,
  // since the inner break leaves only its own loop.
  for (std::size_t a = 0; a < input.poses.size() && data.retry_allowed; ++a)
    for (std::size_t b = a + 1; b < input.poses.size(); ++b)
      if (poses_are_duplicates(input.poses[a], input.poses[b])) {
        data.retry_allowed = false;
        break;
      }

  auto first = run_attempt(data, false);
  if (!first) return first.error();
  // Points into first or into refit, both of which live until the return copies the chosen fit.
  Attempt* chosen = &*first;

  std::optional<Result<Attempt>> refit;
  if (refit_needed(first->fit, first->max_eye_rms)) {
    refit.emplace(run_attempt(data, true));
    if (!*refit) return refit->error();
    switch (choose_attempt(first->fit, refit->value().fit)) {
      case AttemptChoice::refit:
        chosen = &refit->value();
        break;
      case AttemptChoice::first:
        break;
      case AttemptChoice::degenerate:
        return solve_failed(
            "rectification is still degenerate after refitting with k3/k4 pinned to 0 (focal length below 1 "
            "px): the target is too small in the frame and the fisheye model is unstable; move the "
            "chessboard closer or use a larger board");
    }
  }
  notes.insert(notes.end(), chosen->notes.begin(), chosen->notes.end());
  return chosen->fit;
}

// Copies the chosen fit and derives baseline_mm as the length of the stereo translation: T = (-60,
// 0.5, 1) gives about 60.01.
StereoSolution build_stereo_solution(std::uint64_t valid_poses, const StereoFit& fit, std::vector<std::string> notes) {
  StereoSolution s;
  s.notes = std::move(notes);
  s.left = fit.left;
  s.right = fit.right;
  s.stereo_r = fit.stereo_r;
  s.stereo_t = fit.stereo_t;
  s.r1 = fit.r1;
  s.r2 = fit.r2;
  s.p1 = fit.p1;
  s.p2 = fit.p2;
  s.q = fit.q;
  s.valid_poses = valid_poses;
  s.stereo_rms_px = fit.stereo_rms_px;
  s.left_rms_px = fit.left_rms_px;
  s.right_rms_px = fit.right_rms_px;
  const auto& t = fit.stereo_t;
  s.baseline_mm = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  return s;
}

// Maps a distorted pixel to rectified pixels: normalize with fx, fy, cx, cy, invert the fisheye
// angle polynomial by Newton's method, rotate by rot and project with p; nullopt when theta turns
// non-finite, w2 is zero or the result is not finite.
std::optional<Point2> undistort_fisheye_point(double u, double v, const CameraIntrinsics& k, const Mat3& rot,
                                              const Mat34& p) {
  const double x = (u - k.cx) / k.fx;
  const double y = (v - k.cy) / k.fy;
  // The clamp keeps the starting angle within a quarter turn.
  const double theta_d = std::min(std::sqrt(x * x + y * y), M_PI / 2);
  double s = 0.0;
  // A point at the principal point keeps s = 0 and maps to the rotated optical axis, avoiding a
  // division by a zero theta_d.
  if (std::abs(theta_d) > 1e-8) {
    double theta = theta_d;
    // At most ten Newton steps on theta(1 + k1 theta^2 + k2 theta^4 + k3 theta^6 + k4 theta^8) =
    // theta_d, stopping once a step falls below 1e-8; df is that polynomial's derivative.
    for (int i = 0; i < 10; ++i) {
      const double t2 = theta * theta, t4 = t2 * t2, t6 = t4 * t2, t8 = t4 * t4;
      const double f = theta * (1 + k.k1 * t2 + k.k2 * t4 + k.k3 * t6 + k.k4 * t8) - theta_d;
      const double df = 1 + 3 * k.k1 * t2 + 5 * k.k2 * t4 + 7 * k.k3 * t6 + 9 * k.k4 * t8;
      const double step = f / df;
      theta -= step;
      if (std::abs(step) < 1e-8) break;
    }
    if (!std::isfinite(theta)) return std::nullopt;
    // tan(theta)/theta_d rescales the normalized point from the distorted radius to the pinhole
    // radius.
    s = std::tan(theta) / theta_d;
  }
  const double a = x * s, b = y * s;
  const double w0 = rot[0] * a + rot[1] * b + rot[2];
  const double w1 = rot[3] * a + rot[4] * b + rot[5];
  const double w2 = rot[6] * a + rot[7] * b + rot[8];
  // The projection divides by w2, so a point rotated onto zero depth has no image.
  if (w2 == 0.0) return std::nullopt;
  const double up = p[0] * w0 / w2 + p[1] * w1 / w2 + p[2];
  const double vp = p[4] * w0 / w2 + p[5] * w1 / w2 + p[6];
  if (!std::isfinite(up) || !std::isfinite(vp)) return std::nullopt;
  return Point2{up, vp};
}

}  // namespace orx::calib
