// Corner bounds; see chessboard_bounds.h.
#include "station/live_camera/chessboard_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orx::station {

// NaN coordinates are skipped per axis, so a corner with a NaN x still counts for y. For corners
// (1,2) and (5,8) the box is x 1..5 and y 2..8, with its center at (3,5).
std::optional<CornerBounds> chessboard_corner_bounds(const std::vector<std::pair<double, double>>& corners,
                                                     uint32_t width, uint32_t height) {
  if (corners.empty() || width == 0 || height == 0) return std::nullopt;
  constexpr double inf = std::numeric_limits<double>::infinity();
  CornerBounds b;
  b.min_x = b.min_y = inf;
  b.max_x = b.max_y = -inf;
  for (const auto& [x, y] : corners) {
    if (!std::isnan(x)) {
      b.max_x = std::max(b.max_x, x);
      b.min_x = std::min(b.min_x, x);
    }
    if (!std::isnan(y)) {
      b.max_y = std::max(b.max_y, y);
      b.min_y = std::min(b.min_y, y);
    }
  }
  // An axis whose values were all NaN keeps +inf and -inf, and their sum makes that axis's center
  // NaN.
  b.center_x = (b.max_x + b.min_x) * 0.5;
  b.center_y = (b.max_y + b.min_y) * 0.5;
  b.width = width;
  b.height = height;
  return b;
}

}  // namespace orx::station
