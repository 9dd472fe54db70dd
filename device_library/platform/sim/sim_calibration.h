// The simulated camera's stereo calibration: the stereo_calib.ini it carries (consistent with the
// depth intrinsics its vendor channel reports) and the calibration.tar.gz that holds it.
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

SimStereoModel sim_stereo_model(const SimCameraConfig& config);

// The text of the camera's stereo_calib.ini; its rectified left projection equals the depth intrinsics.
std::string make_calibration_ini(const SimCameraConfig& config);

// calibration.tar.gz with the single member "stereo_calib.ini" (gzip-compressed POSIX tar).
std::vector<uint8_t> make_calibration_archive(const SimCameraConfig& config);

}  // namespace orx::sim
