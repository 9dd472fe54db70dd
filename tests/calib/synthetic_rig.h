// Test fixture: a known fisheye (Kannala-Brandt) stereo rig that projects chessboard corners and
// renders anti-aliased chessboard images, so the solver and detector can be checked against truth.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "calib/image.h"
#include "calib/solve.h"

namespace orx::calib::testing {

struct BoardPose {
  Vec3 rvec;       // board-to-left-camera rotation vector (radians)
  Vec3 center_mm;  // board centre in the left camera frame
};

struct Rig {
  CameraIntrinsics left, right;
  Mat3 r{};  // left-to-right rotation: X_right = R * X_left + T
  Vec3 t{};
  std::uint32_t width = 640, height = 480;
  std::size_t cols = 9, rows = 6;
  double spacing_mm = 25.0;

  static Rig standard();

  // Pixel of a camera-frame point through the fisheye model; false when behind the camera.
  static bool project(const CameraIntrinsics& k, const Vec3& p, Point2& out);
  // Board corners in the eye's image, row by row; false when any leaves the image (with margin).
  bool corners(const BoardPose& pose, bool right_eye, std::vector<Point2>& out, double margin = 12.0) const;
  CalibrationPose calibration_pose(const BoardPose& pose, const std::string& label, double noise_px,
                                   std::mt19937& rng) const;
  // A spread of poses whose boards lie fully inside both images.
  std::vector<BoardPose> spread_poses(std::size_t count) const;
  // The board as the eye sees it, 3x3 supersampled, with a white margin of one square and a grey backdrop.
  GrayImage render(const BoardPose& pose, bool right_eye) const;
};

Mat3 rodrigues(const Vec3& rvec);

// Encodes a grey image as JPEG (quality 95) for decoder and pipeline tests.
std::vector<std::uint8_t> encode_jpeg(const GrayImage& image, bool as_colour = false);

}  // namespace orx::calib::testing