// Pointing the station at another configuration file at run time: validate it, put a stub in the slot
// while the hardware source is built (a few attempts), and leave either the new source or a stub.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "station/errors/result.h"
#include "station/source/station_runtime.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

struct SwitchOptions {
  int attempts = 5;
  std::chrono::milliseconds pause{120};
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
};

Result<StationStatus, StationReason> switch_station_config(const std::filesystem::path& path, StationRuntime& runtime,
                                                           std::shared_ptr<live_camera::StationCamera> camera,
                                                           SwitchOptions options = {});

}  // namespace orx::station::source