// The simulated camera's stereo calibration: its true stereo geometry (defaults, or the description's
// [stereo] table), the stereo_calib.ini it carries (consistent with the depth intrinsics its vendor
// channel reports) and the calibration.tar.gz that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_camera.h"

namespace orx::sim {

// One raw infrared eye: fisheye (equidistant with k1..k4) intrinsics at the 640x480 stream geometry.
struct SimEyeModel {
  double fx = 0, fy = 0, cx = 0, cy = 0;
  double k[4] = {0, 0, 0, 0};
};

// The camera's true stereo geometry: what its calibration.tar.gz says and what its pictures are made
// with. A point X in the left eye's frame (millimetres) is R * X + T in the right eye's frame.
struct SimStereoModel {
  unsigned width = 640, height = 480;
  SimEyeModel left, right;
  double R[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  double T[3] = {0, 0, 0};
};

// The eyes differ on purpose (focal lengths and centres by a few pixels, distortion, a rotation of about
// 0.7 degrees and a translation slightly off the x axis), so that a calibration that swaps the eyes or
// gets R, T or the distortion wrong cannot pass for the truth. Every value can be set in [stereo]:
//
//   [stereo]
//   rotation_deg = [0.3, -0.5, 0.4]        # R as a rotation vector (axis times angle), degrees
//   translation_mm = [-50.0, 0.35, -0.25]  # T
//   [stereo.left]                          # also [stereo.right]; each key optional
//   fx = 385.25
//   fy = 386.5
//   cx = 318.25
//   cy = 241.0
//   k = [0.045, -0.012, 0.0021, -0.00018]  # k1..k4
//
// Throws SimConfigError for a value that is out of range or not a number.
SimStereoModel parse_stereo_model(const toml::table& raw, const orx_intrinsics& depth);

// The model of a parsed description (its [stereo] table was checked when it was parsed).
SimStereoModel sim_stereo_model(const SimCameraConfig& config);

// The rectifying rotations of the model (left and right), as OpenCV's stereoRectify computes them.
void rectifying_rotations(const SimStereoModel& model, double r1[9], double r2[9]);

// The text of the camera's stereo_calib.ini; its rectified left projection equals the depth intrinsics.
std::string make_calibration_ini(const SimCameraConfig& config);

// calibration.tar.gz with the single member "stereo_calib.ini" (gzip-compressed POSIX tar).
std::vector<uint8_t> make_calibration_archive(const SimCameraConfig& config);

}  // namespace orx::sim
