// The accuracy-probe commands: `run_accuracy_probe` and `accuracy_probe_progress`. The probe reads the
// station through the StationInfo state (station_info.h) when the app context holds one.
#pragma once

#include "core/command_table.h"

namespace orx::accuracy {

void register_accuracy_commands(core::CommandRegistry& registry);

}  // namespace orx::accuracy