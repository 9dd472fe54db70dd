// Chessboard detection with OpenCV: the classic detector refined to sub-pixel, falling back to the
// sector-based detector, then the lattice metrics of the result.
#pragma once

#include <cstddef>
#include <vector>

#include "calib/corners.hpp"
#include "calib/image.hpp"
#include "calib/result.hpp"

namespace orx::calib {

// Largest inner-corner count per side that detection accepts; larger patterns are refused before OpenCV
// sees them (a huge pattern makes OpenCV allocate or search without bound).
inline constexpr std::size_t kMaxPatternSide = 256;

// Half-size of the cornerSubPix window: half the median nearest-neighbour distance, clamped to 7..21.
int refinement_half_window(const std::vector<Point2>& corners);

Result<ChessboardDetection> detect_chessboard_opencv(const GrayImage& image, std::size_t pattern_cols,
                                                     std::size_t pattern_rows);

}  // namespace orx::calib
