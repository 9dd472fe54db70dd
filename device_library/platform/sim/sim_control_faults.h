// Injectable faults of the simulated camera's runtime controls, read from the `[control_faults]`
// table of its description: refused reads and writes, and a device that stores something slightly
// different from what it was sent (rounding), so callers can prove they read every write back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orx.h"
#include "platform/sim/sim_camera.h"

namespace orx::sim {

struct SimControlFaults {
  // A present text makes that operation fail with IO_ERROR and the text.
  std::optional<std::string> exposure_read_error;
  std::optional<std::string> exposure_write_error;
  std::optional<std::string> depth_filter_read_error;
  std::optional<std::string> depth_filter_write_error;
  // What the device stores differs from what it was sent by these amounts.
  int64_t shutter_offset_us = 0;
  int32_t confidence_threshold_ulps = 0;  // steps between neighbouring 32-bit floats
  double minimum_depth_offset_mm = 0.0;
};

SimControlFaults control_faults_of(const SimCameraConfig& config);

// The values the camera keeps after a write of `sent`.
orx_exposure_config exposure_as_stored(const SimControlFaults& faults, const orx_exposure_config& sent);
orx_depth_filter_config depth_filter_as_stored(const SimControlFaults& faults, const orx_depth_filter_config& sent);

}  // namespace orx::sim
