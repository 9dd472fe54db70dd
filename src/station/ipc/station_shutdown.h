// The station's part of the program's tear-down: a calibration run still going (moving or computing)
// is stopped (its stop parks the arm and writes the run manifest) and a board upload still going gets a
// while to reach its verdict, each within a bound, before the program stops serving and its states go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "station/source/station_source.h"

namespace orx::station::ipc {

struct StationShutdownBounds {
  std::chrono::milliseconds run_stop{30'000};
  std::chrono::milliseconds upload_verdict{30'000};
  std::chrono::milliseconds upload_poll{200};
};

// Winds `source` down; each line it has to say goes to `say` (the program writes them to standard error).
void wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                       const std::function<void(const std::string&)>& say, const StationShutdownBounds& bounds = {});

}  // namespace orx::station::ipc
