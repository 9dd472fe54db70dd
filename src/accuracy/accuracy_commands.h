// The accuracy-probe commands: `run_accuracy_probe` and `accuracy_probe_progress`.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "accuracy/accuracy_probe.h"
#include "core/command_table.h"

namespace orx::accuracy {

// Where the running station's configuration file is (none for the stub station) and how the last
// good station run's baseline is found. The station modules install these; until then the probe
// runs without a station baseline and finds the configuration by search.
struct StationHooks {
  std::function<std::optional<std::filesystem::path>()> config_path;
  StationBaselineLookup baseline;
};
void set_station_hooks(StationHooks hooks);

void register_accuracy_commands(core::CommandRegistry& registry);

}  // namespace orx::accuracy