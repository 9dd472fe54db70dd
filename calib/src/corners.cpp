// Lattice metrics: contrast sampled at the centres of the four squares around each corner, along the
// board's median row and column steps.
#include "calib/corners.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orx::calib {

// Takes the steps by value and sorts the copy. The x and y medians are taken independently, so the
// result can pair components of different steps. For an even count the upper middle is used (4
// steps give index 2), and no steps give (0, 0).
Point2 median_lattice_vector(std::vector<Point2> steps) {
  if (steps.empty()) return {0.0, 0.0};
  const std::size_t mid = steps.size() / 2;
  std::stable_sort(steps.begin(), steps.end(), [](const Point2& a, const Point2& b) { return a.first < b.first; });
  const double x = steps[mid].first;
  std::stable_sort(steps.begin(), steps.end(), [](const Point2& a, const Point2& b) { return a.second < b.second; });
  return {x, steps[mid].second};
}

Result<LatticeMetrics> chessboard_lattice_metrics(const GrayImage& image, std::size_t pattern_cols,
                                                  std::size_t pattern_rows, const std::vector<Point2>& corners) {
  // Requires exactly cols × rows corners. The zero tests come first, and short-circuiting keeps
  // that order, so the division and modulo never see a zero divisor.
  if (pattern_cols == 0 || pattern_rows == 0 || corners.size() / pattern_cols != pattern_rows ||
      corners.size() % pattern_cols != 0)
    return ChessboardNotDetected{pattern_cols, pattern_rows,
                                 fmt::format("{} corners given by board topology, which does not match {} × {}",
                                             corners.size(), pattern_cols, pattern_rows)};

  // Corners are stored row-major: one board row of pattern_cols corners after another.
  auto at = [&](std::size_t r, std::size_t c) -> const Point2& { return corners[r * pattern_cols + c]; };
  std::vector<Point2> horizontal, vertical;
  horizontal.reserve((pattern_cols - 1) * pattern_rows);
  vertical.reserve(pattern_cols * (pattern_rows - 1));
  for (std::size_t r = 0; r < pattern_rows; ++r)
    for (std::size_t c = 0; c + 1 < pattern_cols; ++c)
      horizontal.emplace_back(at(r, c + 1).first - at(r, c).first, at(r, c + 1).second - at(r, c).second);
  for (std::size_t r = 0; r + 1 < pattern_rows; ++r)
    for (std::size_t c = 0; c < pattern_cols; ++c)
      vertical.emplace_back(at(r + 1, c).first - at(r, c).first, at(r + 1, c).second - at(r, c).second);
  const auto [hx, hy] = median_lattice_vector(std::move(horizontal));
  const auto [vx, vy] = median_lattice_vector(std::move(vertical));

  std::vector<double> values;
  values.reserve(corners.size());
  for (const auto& [x, y] : corners) {
    // Each corner is sampled at the centres of its four neighbouring squares, half a step out. If
    // any of the four falls outside the image, a tighter 0.35 step is tried. If that also fails,
    // the corner is left out of the metrics.
    for (double s : {0.5, 0.35}) {
      auto a = sample_gray_bilinear(image, x - s * hx - s * vx, y - s * hy - s * vy);
      auto b = sample_gray_bilinear(image, x + s * hx - s * vx, y + s * hy - s * vy);
      auto c = sample_gray_bilinear(image, x - s * hx + s * vx, y - s * hy + s * vy);
      auto d = sample_gray_bilinear(image, x + s * hx + s * vx, y + s * hy + s * vy);
      if (!a || !b || !c || !d) continue;
      // Diagonal squares share a colour, so contrast is half the gap between the diagonal sums. It
      // is divided by itself plus the within-diagonal differences: a=d=200, b=c=40 gives about 1,
      // while a=200, d=100, b=c=40 gives 110/210 ≈ 0.52. Epsilon keeps a flat patch at 0 instead
      // of 0/0.
      const double contrast = std::abs((*a + *d) - (*b + *c)) * 0.5;
      values.push_back(contrast /
                       (std::abs(*a - *d) + std::abs(*c - *b) + contrast + std::numeric_limits<double>::epsilon()));
      break;
    }
  }

  // With no sampled corner, only sampled_corners (0) is set and the other metrics keep their
  // defaults.
  LatticeMetrics m;
  m.sampled_corners = values.size();
  if (!values.empty()) {
    double sum = 0.0;
    double min = std::numeric_limits<double>::infinity();
    for (double v : values) {
      sum += v;
      if (v < min) min = v;  // NaN compares false and is passed over
    }
    m.mean_contrast = sum / static_cast<double>(values.size());
    m.min_contrast = std::isinf(min) ? 0.0 : min;
    m.sharpness = m.mean_contrast;
  }
  return m;
}

}  // namespace orx::calib
