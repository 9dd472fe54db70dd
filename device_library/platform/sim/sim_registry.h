// Which simulated cameras are attached: one `<serial>.toml` per camera in ORX_SIM_DIR, read afresh
// at every enumeration so that adding or removing a file plugs or unplugs a camera; without the
// variable a single default camera is attached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sim_camera.h"

namespace orx::sim {

// The cameras attached now, in ascending file-name order. A camera keeps its SimCamera object
// (and so its control state) for as long as its file stays unchanged.
std::vector<std::shared_ptr<SimCamera>> attached_cameras();

// The cameras of the most recent scan, without scanning again (callers check attached()).
std::vector<std::shared_ptr<SimCamera>> last_scanned_cameras();

// The attached camera with this serial (exact), or null.
std::shared_ptr<SimCamera> find_attached_camera(const std::string& serial);

// Files of ORX_SIM_DIR that the last scan could not read as a camera, with the reason.
std::vector<std::string> sim_config_errors();

}  // namespace orx::sim
