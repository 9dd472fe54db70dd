// OpenCV fisheye calibration, stereo calibration and rectification with the station's flags and criteria.
#include "calib/opencv_solve.h"

#include <opencv2/calib3d.hpp>

namespace orx::calib {

namespace {

// Result matrices are read strictly: a matrix of another type or shape is OpenCV misbehaving, and is
// reported with an OpenCV-style error rather than read as garbage.
double read_f64(const cv::Mat& m, int r, int c) {
  // The type and dimension check runs on every element read, so a wrongly typed result is rejected
  // at its first access.
  if (m.type() != CV_64FC1 || m.dims != 2)
    CV_Error(cv::Error::StsUnmatchedFormats, "result matrix is not a two-dimensional CV_64FC1 matrix");
  if (r < 0 || c < 0 || r >= m.rows || c >= m.cols)
    CV_Error(cv::Error::StsOutOfRange, "result matrix index out of range");
  return m.at<double>(r, c);
}

// Elements are stored row-major: element (r, c) lands at r * cols + c, so in a 3x4 projection
// matrix (1, 2) becomes index 6; N must be at least rows * cols, which each caller matches
// exactly.
template <std::size_t N>
std::array<double, N> read_matrix(const cv::Mat& m, int rows, int cols) {
  std::array<double, N> out{};
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) out[static_cast<std::size_t>(r * cols + c)] = read_f64(m, r, c);
  return out;
}

// D is read as a 4x1 column (row index selects k1..k4); a 1x4 row would fail the range check in
// read_f64 and raise an OpenCV error.
CameraIntrinsics read_intrinsics(const cv::Mat& k, const cv::Mat& d) {
  CameraIntrinsics i;
  i.fx = read_f64(k, 0, 0);
  i.fy = read_f64(k, 1, 1);
  i.cx = read_f64(k, 0, 2);
  i.cy = read_f64(k, 1, 2);
  i.k1 = read_f64(d, 0, 0);
  i.k2 = read_f64(d, 1, 0);
  i.k3 = read_f64(d, 2, 0);
  i.k4 = read_f64(d, 3, 0);
  return i;
}

// Builds the inverse of read_intrinsics: skew and the other off-diagonal terms stay zero, which
// agrees with CALIB_FIX_SKEW used in the per-eye fit.
cv::Mat camera_matrix(const CameraIntrinsics& i) {
  cv::Mat k = cv::Mat::zeros(3, 3, CV_64F);
  k.at<double>(0, 0) = i.fx;
  k.at<double>(1, 1) = i.fy;
  k.at<double>(0, 2) = i.cx;
  k.at<double>(1, 2) = i.cy;
  k.at<double>(2, 2) = 1.0;
  return k;
}

cv::Mat distortion(const CameraIntrinsics& i) {
  return (cv::Mat_<double>(4, 1) << i.k1, i.k2, i.k3, i.k4);
}

// Both the per-eye and the stereo fit stop after 200 iterations or once the parameter change drops
// below 1e-7, whichever comes first.
const cv::TermCriteria kFitCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7);

}  // namespace

EyeFitOutcome calibrate_eye_fisheye(const std::vector<cv::Mat>& object_points, const std::vector<cv::Mat>& image_points,
                                    cv::Size image_size, bool pinned, bool check_cond) {
  EyeFitOutcome out;
  // OpenCV exceptions are turned into out.failure here, so a caller checks the outcome rather than
  // catching; out.fit is only set when calibrate returns.
  try {
    EyeFit fit;
    fit.k = cv::Mat::zeros(3, 3, CV_64F);
    fit.d = cv::Mat::zeros(4, 1, CV_64F);
    std::vector<cv::Mat> rvecs, tvecs;
    int flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
    // Pinned fixes K3 and K4 at their starting values, which are the zeros set above, leaving only
    // k1 and k2 free.
    if (pinned) flags |= cv::fisheye::CALIB_FIX_K3 | cv::fisheye::CALIB_FIX_K4;
    // With CALIB_CHECK_COND OpenCV throws on an ill-conditioned view; the throw is caught below
    // and becomes the failure text.
    if (check_cond) flags |= cv::fisheye::CALIB_CHECK_COND;
    fit.rms = cv::fisheye::calibrate(object_points, image_points, image_size, fit.k, fit.d, rvecs, tvecs, flags,
                                     kFitCriteria);
    out.fit = std::move(fit);
  } catch (const std::exception& e) {
    out.failure = opencv_error_detail(e);
  }
  return out;
}

PairFit stereo_calibrate_fisheye(const std::vector<cv::Mat>& object_points, const std::vector<cv::Mat>& left_points,
                                 const std::vector<cv::Mat>& right_points, const EyeFit& left, const EyeFit& right,
                                 cv::Size image_size, bool pinned) {
  // stereoCalibrate overwrites the matrices it is given with refined intrinsics; cloning keeps the
  // caller's per-eye fits unchanged.
  cv::Mat k1 = left.k.clone(), d1 = left.d.clone(), k2 = right.k.clone(), d2 = right.d.clone();
  cv::Mat r, t;
  // Intrinsics start from the per-eye fits instead of being re-estimated; pinned keeps K3 and K4
  // at the values those fits produced.
  int flags = cv::fisheye::CALIB_USE_INTRINSIC_GUESS;
  if (pinned) flags |= cv::fisheye::CALIB_FIX_K3 | cv::fisheye::CALIB_FIX_K4;
  PairFit fit;
  // Unlike calibrate_eye_fisheye, nothing here catches, so OpenCV errors propagate to the caller.
  fit.rms = cv::fisheye::stereoCalibrate(object_points, left_points, right_points, k1, d1, k2, d2, image_size, r, t,
                                         flags, kFitCriteria);
  fit.left = read_intrinsics(k1, d1);
  fit.right = read_intrinsics(k2, d2);
  fit.r = read_matrix<9>(r, 3, 3);
  // Transposing to a column lets the 3x1 read below pass read_f64's range check whichever
  // orientation OpenCV used.
  if (t.rows == 1) t = t.t();  // OpenCV may hand T back as a row
  fit.t = read_matrix<3>(t, 3, 1);
  return fit;
}

Rectification rectify_fisheye(const CameraIntrinsics& left, const CameraIntrinsics& right, const Mat3& r, const Vec3& t,
                              cv::Size image_size) {
  cv::Mat rm(3, 3, CV_64F), tm(3, 1, CV_64F);
  // The flat rotation is row-major: index i goes to row i / 3, column i % 3, so index 5 becomes
  // (1, 2).
  for (int i = 0; i < 9; ++i) rm.at<double>(i / 3, i % 3) = r[static_cast<std::size_t>(i)];
  for (int i = 0; i < 3; ++i) tm.at<double>(i, 0) = t[static_cast<std::size_t>(i)];
  cv::Mat r1, r2, p1, p2, q;
  // The new image size equals the input size, balance is 0.0 and fov_scale 1.0;
  // CALIB_ZERO_DISPARITY gives both rectified views the same principal point.
  cv::fisheye::stereoRectify(camera_matrix(left), distortion(left), camera_matrix(right), distortion(right), image_size,
                             rm, tm, r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, image_size, 0.0, 1.0);
  Rectification out;
  out.r1 = read_matrix<9>(r1, 3, 3);
  out.r2 = read_matrix<9>(r2, 3, 3);
  out.p1 = read_matrix<12>(p1, 3, 4);
  out.p2 = read_matrix<12>(p2, 3, 4);
  out.q = read_matrix<16>(q, 4, 4);
  return out;
}

}  // namespace orx::calib
