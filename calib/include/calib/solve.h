// The fisheye stereo solver: per-eye fits with the conditioning-check rule, the stereo fit, the
// rectification, the refit with k3/k4 pinned and the choice between attempts; plus point undistortion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calib/corners.h"
#include "calib/result.h"

namespace orx::calib {

using Mat3 = std::array<double, 9>;    // row-major
using Mat34 = std::array<double, 12>;  // row-major
using Mat4 = std::array<double, 16>;   // row-major
using Vec3 = std::array<double, 3>;

struct CalibrationPose {
  std::string label;
  std::vector<Point2> left_corners;
  std::vector<Point2> right_corners;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct StereoSolveInput {
  std::vector<CalibrationPose> poses;
  std::size_t pattern_cols = 0;
  std::size_t pattern_rows = 0;
  double spacing_mm = 0.0;
};

struct CameraIntrinsics {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k1 = 0, k2 = 0, k3 = 0, k4 = 0;
};

// The fitted values of one attempt (both per-eye fits, the stereo fit and the rectification).
struct StereoFit {
  CameraIntrinsics left, right;
  Mat3 stereo_r{};
  Vec3 stereo_t{};
  Mat3 r1{}, r2{};
  Mat34 p1{}, p2{};
  Mat4 q{};
  double stereo_rms_px = 0.0;
  double left_rms_px = 0.0;   // monocular RMS of the left eye's own fit
  double right_rms_px = 0.0;  // monocular RMS of the right eye's own fit
};

struct StereoSolution {
  std::vector<std::string> notes;
  CameraIntrinsics left, right;
  Mat3 stereo_r{};
  Vec3 stereo_t{};
  Mat3 r1{}, r2{};
  Mat34 p1{}, p2{};
  Mat4 q{};
  std::uint64_t valid_poses = 0;
  double stereo_rms_px = 0.0;
  double baseline_mm = 0.0;
  double left_rms_px = 0.0;
  double right_rms_px = 0.0;
};

// Solves the batch; on success the chosen attempt's remarks are appended to `notes`, on failure `notes`
// is left as it was.
Result<StereoFit> solve_stereo_fisheye(const StereoSolveInput& input, std::vector<std::string>& notes);

StereoSolution build_stereo_solution(std::uint64_t valid_poses, const StereoFit& fit, std::vector<std::string> notes);

// Zero-based view index named by OpenCV's conditioning failure ("... input array <n>"), if any.
std::optional<std::size_t> find_check_cond_pose_index(const std::string& failure_text);

// The operator text for a failed per-eye fit, naming the offending pose where OpenCV names it.
std::string describe_eye_failure(const std::string& eye_label, const std::vector<std::string>& pose_labels,
                                 const std::optional<std::string>& note, const std::string& failure_text);

// Two poses are duplicates when both eyes' corners agree within 1 px in x and in y.
bool poses_are_duplicates(const CalibrationPose& a, const CalibrationPose& b);

// Rectified pixel of a distorted pixel (u, v) of one eye, or nothing where the model has no answer.
std::optional<Point2> undistort_fisheye_point(double u, double v, const CameraIntrinsics& k, const Mat3& rotation,
                                              const Mat34& projection);

// Largest monocular RMS a fit without OpenCV's conditioning check may have and still be used.
inline constexpr double kMaxRetryRmsPx = 2.0;

// Smallest of the rectified focal lengths P1/P2 (0,0) and (1,1), NaN entries skipped (+inf if all are NaN).
double smallest_rectified_focal(const StereoFit& fit);
// A rectification is usable when its smallest rectified focal length is finite and at least 1 px.
bool rectification_usable(const StereoFit& fit);
// Whether the first attempt is refitted with k3/k4 pinned (degenerate rectification, stereo RMS above
// 1.5 x the larger per-eye RMS, no translation, or more than 20 % of the baseline along Z).
bool refit_needed(const StereoFit& fit, double max_eye_rms);

enum class AttemptChoice { first, refit, degenerate };
AttemptChoice choose_attempt(const StereoFit& first, const StereoFit& refit);

}  // namespace orx::calib
