// The command module of USB device management: `query_device_info`, `upload_firmware_usb` and
// `upload_calibration_usb` as thin adapters over the domain routines (decode arguments, run the blocking part
// on the task pool, answer the text or the JSON reply).
#pragma once

#include <array>
#include <string_view>

#include "host/invoke.hpp"

namespace orx::device_management {

inline constexpr std::array<std::string_view, 3> kDeviceManagementCommands = {
    "query_device_info", "upload_firmware_usb", "upload_calibration_usb"};

// Takes the call when it names one of the commands above (answering it later from the task pool) and returns
// true; returns false for any other command. A command handler or dispatcher calls it on the bridge's thread.
bool handle_device_management_command(host::Invoke& call);

}  // namespace orx::device_management
