// The command module of USB device management: `query_device_info`, `upload_firmware_usb` and
// `upload_calibration_usb` as thin adapters over the domain routines (take the arguments, run the blocking
// part, answer the text or the JSON reply). Their failures are plain texts, not CommandError objects.
#pragma once

#include "core/command_table.h"

namespace orx::device_management {

void register_device_management_commands(core::CommandRegistry& registry);

}  // namespace orx::device_management