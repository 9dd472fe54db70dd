// refresh_devices: re-reads the camera list under the live-session lifecycle lock; a running
// session whose camera is gone has its recording finalised and is stopped, and a moved device-change
// epoch is written to the diagnostics ring.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "device_commands/command_result.h"
#include "core/native_state.h"
#include "device_commands/device_enumeration.h"

namespace orx::device_commands {

std::set<std::string> collect_device_serials(const std::vector<DeviceSummary>& devices);

// True when a session runs and its camera is not among `serials`; the slot lock only for the check.
// A false `ok` means the slot lock is poisoned.
struct MissingCheck {
  bool ok = true;
  bool missing = false;
};
MissingCheck session_device_missing(core::LiveSessionSlot& slot, const std::set<std::string>& serials);

void mark_refresh_action(core::DiagnosticEntry& entry);
core::DiagnosticEntry recording_stopped_entry();

CommandResult<std::vector<DeviceSummary>> refresh_devices(core::NativeState& state);

}  // namespace orx::device_commands