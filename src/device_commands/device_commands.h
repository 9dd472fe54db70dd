// The command module of the device commands: adapters between the command bridge and the device,
// control and diagnostics bodies (arguments in, JSON or CommandError out).
#pragma once

#include "core/command_table.h"

namespace orx::device_commands {

// get_corvel_bootstrap, refresh_devices, capture_transport_capabilities, set_capture_transport,
// get_diagnostics, clear_diagnostics, export_diagnostics, read_device_exposure,
// apply_device_exposure, get_device_depth_filters, apply_device_depth_filters.
void register_device_commands(core::CommandRegistry& registry);

}  // namespace orx::device_commands