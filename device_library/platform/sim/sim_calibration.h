// The simulated camera's stereo calibration: the stereo_calib.ini it carries (consistent with the
// depth intrinsics its vendor channel reports) and the calibration.tar.gz that holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_camera.h"

namespace orx::sim {

// The text of the camera's stereo_calib.ini; its rectified left projection equals the depth intrinsics.
std::string make_calibration_ini(const SimCameraConfig& config);

// calibration.tar.gz with the single member "stereo_calib.ini" (gzip-compressed POSIX tar).
std::vector<uint8_t> make_calibration_archive(const SimCameraConfig& config);

}  // namespace orx::sim
