// OpenCV chessboard detection with the flags, refinement window and fallback order of the station.
#include "calib/opencv_detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace orx::calib {

namespace {

constexpr const char* kNotFound =
    "Neither OpenCV pass (findChessboardCorners / findChessboardCornersSB) found a complete chessboard";

CalibError not_detected(std::size_t cols, std::size_t rows, std::string reason) {
  return ChessboardNotDetected{cols, rows, std::move(reason)};
}

}  // namespace

int refinement_half_window(const std::vector<Point2>& corners) {
  const std::size_t n = corners.size();
  if (n < 2) return kMinRefinementHalfWindow;
  std::vector<double> nearest(n, std::numeric_limits<double>::infinity());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j)
        nearest[i] = std::min(nearest[i],
                              std::hypot(corners[i].first - corners[j].first, corners[i].second - corners[j].second));
  std::sort(nearest.begin(), nearest.end());
  const double median = nearest[n / 2];
  if (!std::isfinite(median) || !(median > 0.0)) return kMinRefinementHalfWindow;
  // A window that reaches towards the neighbouring corners lets cornerSubPix settle on the edges of
  // other squares (on real photographs corners moved by up to 13 px at half the spacing); at 0.15 of
  // the spacing every corner stays on its own saddle. The floor keeps the window wide enough to reach
  // the true corner from the coarse detector's estimate on blurred images.
  const double w = std::round(median * kRefinementWindowFraction);  // halves away from zero
  return static_cast<int>(
      std::clamp(w, static_cast<double>(kMinRefinementHalfWindow), static_cast<double>(kMaxRefinementHalfWindow)));
}

Result<ChessboardDetection> detect_chessboard_opencv(const GrayImage& image, std::size_t pattern_cols,
                                                     std::size_t pattern_rows) {
  // Each inner corner needs at least a pixel-wide square on both sides, so a pattern larger than the
  // image (or than any real board) cannot be found; refusing it here keeps OpenCV out of a runaway search.
  if (pattern_cols > kMaxPatternSide || pattern_rows > kMaxPatternSide || pattern_cols + 1 > image.width ||
      pattern_rows + 1 > image.height)
    return not_detected(pattern_cols, pattern_rows, kNotFound);

  // The record's members are public: a width or height that does not match the bytes would make the
  // copy below read or write past one of the buffers.
  const std::uint64_t needed = std::uint64_t{image.width} * image.height;
  if (image.pixels.size() != needed)
    return GrayImageSizeMismatch{image.width, image.height, needed, image.pixels.size()};

  std::vector<cv::Point2f> found;
  try {
    cv::Mat mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC1);
    std::copy(image.pixels.begin(), image.pixels.end(), mat.data);
    const cv::Size pattern(static_cast<int>(pattern_cols), static_cast<int>(pattern_rows));
    if (cv::findChessboardCorners(
            mat, pattern, found,
            cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FILTER_QUADS)) {
      std::vector<Point2> as_double;
      as_double.reserve(found.size());
      for (const auto& p : found) as_double.emplace_back(p.x, p.y);
      const int w = refinement_half_window(as_double);
      cv::cornerSubPix(mat, found, cv::Size(w, w), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 60, 0.001));
    } else {
      found.clear();
      if (!cv::findChessboardCornersSB(mat, pattern, found, cv::CALIB_CB_NORMALIZE_IMAGE))
        return not_detected(pattern_cols, pattern_rows, kNotFound);
    }
  } catch (const std::exception& e) {
    return not_detected(pattern_cols, pattern_rows, opencv_failure_text(e));
  }

  if (found.size() != pattern_cols * pattern_rows)
    return not_detected(
        pattern_cols, pattern_rows,
        fmt::format("OpenCV returned {} corners, which does not match the chessboard pattern", found.size()));

  ChessboardDetection det;
  det.corners.reserve(found.size());
  for (const auto& p : found) det.corners.emplace_back(p.x, p.y);
  auto metrics = chessboard_lattice_metrics(image, pattern_cols, pattern_rows, det.corners);
  if (!metrics) return metrics.error();
  det.pattern_cols = pattern_cols;
  det.pattern_rows = pattern_rows;
  det.coverage = 1.0;
  det.metrics = *metrics;
  return det;
}

}  // namespace orx::calib
