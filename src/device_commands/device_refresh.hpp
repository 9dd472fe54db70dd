// refresh_devices: re-reads the camera list under the live-session lifecycle lock; a running
// session whose camera is gone has its recording finalised and is stopped, and a moved device-change
// epoch is written to the diagnostics ring.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "command_result.hpp"
#include "core/native_state.hpp"
#include "device_enumeration.hpp"

namespace orx::devcmd {

std::set<std::string> collect_device_serials(const std::vector<DeviceSummary>& devices);

// True when a session runs and its camera is not among `serials`; the slot lock only for the check.
// A false `ok` means the slot lock is poisoned.
struct MissingCheck {
  bool ok = true;
  bool missing = false;
};
MissingCheck session_device_missing(app::LiveSessionSlot& slot, const std::set<std::string>& serials);

void mark_refresh_action(app::DiagnosticEntry& entry);
app::DiagnosticEntry recording_stopped_entry();

CommandResult<std::vector<DeviceSummary>> refresh_devices(app::NativeState& state);

}  // namespace orx::devcmd
