// Chessboard detections and the lattice metrics that say how crisp the board looks at its corners.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "calib/image.h"
#include "calib/result.h"

namespace orx::calib {

using Point2 = std::pair<double, double>;

struct LatticeMetrics {
  std::size_t sampled_corners = 0;
  double mean_contrast = 0.0;
  double min_contrast = 0.0;
  double sharpness = 0.0;  // the same value as mean_contrast
};

struct ChessboardDetection {
  std::vector<Point2> corners;  // row by row, pattern_cols corners per row
  std::size_t pattern_cols = 0;
  std::size_t pattern_rows = 0;
  double coverage = 1.0;
  LatticeMetrics metrics;
};

// Component-wise median of lattice steps: x from the pairs sorted by x, y from the pairs sorted by y.
Point2 median_lattice_vector(std::vector<Point2> steps);

Result<LatticeMetrics> chessboard_lattice_metrics(const GrayImage& image, std::size_t pattern_cols,
                                                  std::size_t pattern_rows, const std::vector<Point2>& corners);

}  // namespace orx::calib
