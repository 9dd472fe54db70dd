// The bounding box of detected chessboard corners, shared by the station's chessboard check and the
// calibration run's target search. NaN coordinates are skipped; infinite ones take part.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orx::station {

struct CornerBounds {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  double center_x = 0, center_y = 0;
  double width = 0, height = 0;  // the image size
};

// None for no corners or an image of zero width or height.
std::optional<CornerBounds> chessboard_corner_bounds(const std::vector<std::pair<double, double>>& corners,
                                                     uint32_t width, uint32_t height);

}  // namespace orx::station