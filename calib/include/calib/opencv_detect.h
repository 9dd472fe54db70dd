// Chessboard detection with OpenCV: the classic detector refined to sub-pixel, falling back to the
// sector-based detector, then the lattice metrics of the result.
#pragma once

#include <cstddef>
#include <vector>

#include "calib/corners.h"
#include "calib/image.h"
#include "calib/result.h"

namespace orx::calib {

// Largest inner-corner count per side that detection accepts; larger patterns are refused before OpenCV
// sees them (a huge pattern makes OpenCV allocate or search without bound).
inline constexpr std::size_t kMaxPatternSide = 256;

// Half-size of the cornerSubPix window: 0.15 of the median nearest-neighbour distance, rounded, clamped
// to 5..21 (5 is OpenCV's usual 11 x 11 window). Corners that cannot give a spacing get the floor.
inline constexpr double kRefinementWindowFraction = 0.15;
inline constexpr int kMinRefinementHalfWindow = 5;
inline constexpr int kMaxRefinementHalfWindow = 21;
int refinement_half_window(const std::vector<Point2>& corners);

// The corners of the result are the refined ones (or the sector-based detector's own), and the lattice
// metrics are measured on exactly these; callers that compare detections (the settle re-check of a
// calibration run) compare these corners too, never a second refinement of their own.
Result<ChessboardDetection> detect_chessboard_opencv(const GrayImage& image, std::size_t pattern_cols,
                                                     std::size_t pattern_rows);

}  // namespace orx::calib
