// The OpenCV fisheye calls of the solver, each with its flags and criteria, turning OpenCV exceptions
// into failure texts. Nothing here decides policy: retries and refits live in the solver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "calib/solve.h"

namespace orx::calib {

struct EyeFit {
  cv::Mat k;  // 3x3 CV_64F
  cv::Mat d;  // 4x1 CV_64F
  double rms = 0.0;
};

struct EyeFitOutcome {
  std::optional<EyeFit> fit;
  std::string failure;  // OpenCV's message and code when fit is empty
};

// One monocular fisheye calibration (skew fixed, extrinsics recomputed; k3/k4 held at 0 when pinned).
EyeFitOutcome calibrate_eye_fisheye(const std::vector<cv::Mat>& object_points, const std::vector<cv::Mat>& image_points,
                                    cv::Size image_size, bool pinned, bool check_cond);

// One per-eye fit with the check on or off; the solver passes OpenCV's, tests may script outcomes.
using EyeFitter = std::function<EyeFitOutcome(bool check_cond)>;

// The conditioning-check rule around one eye's fit: retry once without the check when OpenCV's
// conditioning test failed and the batch has no duplicates, accept the retry up to 2 px RMS (noting it),
// otherwise fail with the eye message (SolveFailed).
Result<EyeFit> calibrate_eye_with_retry(const EyeFitter& fit, const std::string& eye_label,
                                        const std::vector<std::string>& pose_labels, bool retry_allowed,
                                        std::vector<std::string>& notes);

struct PairFit {
  CameraIntrinsics left, right;
  Mat3 r{};
  Vec3 t{};
  double rms = 0.0;
};

// Stereo refinement from the per-eye fits; throws cv::Exception (OpenCV's, or ours for a result of the
// wrong shape) on failure.
PairFit stereo_calibrate_fisheye(const std::vector<cv::Mat>& object_points, const std::vector<cv::Mat>& left_points,
                                 const std::vector<cv::Mat>& right_points, const EyeFit& left, const EyeFit& right,
                                 cv::Size image_size, bool pinned);

struct Rectification {
  Mat3 r1{}, r2{};
  Mat34 p1{}, p2{};
  Mat4 q{};
};

// Zero-disparity rectification at the calibration size, balance 0; throws cv::Exception on failure.
Rectification rectify_fisheye(const CameraIntrinsics& left, const CameraIntrinsics& right, const Mat3& r, const Vec3& t,
                              cv::Size image_size);

}  // namespace orx::calib
