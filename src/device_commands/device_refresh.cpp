// refresh_devices; see device_refresh.h. Lock order: lifecycle, then the slot lock (released), the
// recording's own locks inside the session control's stops, the slot lock again, then the diagnostics
// lock.
#include "device_commands/device_refresh.h"

#include <fmt/format.h>

namespace orx::device_commands {

// A set, so duplicate serials collapse and lookups are ordered.
std::set<std::string> collect_device_serials(const std::vector<DeviceSummary>& devices) {
  std::set<std::string> serials;
  for (const auto& device : devices) serials.insert(device.serial);
  return serials;
}

// A poisoned slot lock gives ok false; no running session gives ok true and missing false.
MissingCheck session_device_missing(core::LiveSessionSlot& slot, const std::set<std::string>& serials) {
  auto held = slot.state.lock_unless_poisoned();
  if (!held) return {false, false};
  const auto& session = (*held)->session;
  return {true, session && !serials.contains(session->device_serial())};
}

// Makes the entry retryable and points it at the refresh action.
void mark_refresh_action(core::DiagnosticEntry& entry) {
  entry.action_key = "actions.refresh";
  entry.retryable = true;
}

core::DiagnosticEntry recording_stopped_entry() {
  return core::new_diagnostic_entry("warning", "record", "RECORDING_STOPPED_DEVICE_REMOVED", "logs.recordingStopped",
                                    "active camera was removed; recording was finalized before session teardown",
                                    std::nullopt, false, std::nullopt);
}

namespace {

// Used for a poisoned lifecycle lock and for a poisoned slot lock alike.
core::CommandError lifecycle_error() {
  return core::command_error_from_string("LIVE_SESSION_STATE_FAILED", core::ErrorSubsystem::Session,
                                         "live session state lock failed");
}

// Stops the running session when its camera is still missing; the slot lock only for the check.
std::optional<core::CommandError> stop_session_if_device_missing(core::NativeState& state,
                                                                 const std::set<std::string>& serials) {
  {
    // Rechecked because the slot lock was released around stop_recording, so the session may
    // already be gone. The scope ends before stop_session so the slot lock is not held across it.
    // If there is no session or its camera is listed again, nothing is stopped.
    auto held = state.live->state.lock_unless_poisoned();
    if (!held) return lifecycle_error();
    const auto& session = (*held)->session;
    if (!session || serials.contains(session->device_serial())) return std::nullopt;
  }
  return state.control.stop_session();
}

}  // namespace

CommandResult<std::vector<DeviceSummary>> refresh_devices(core::NativeState& state) {
  // The lifecycle lock is held for the whole refresh, including the stops.
  auto lifecycle = state.live->lifecycle.lock_unless_poisoned();
  if (!lifecycle) return lifecycle_error();

  auto enumeration = enumerate_devices(state, true);
  if (!enumeration.ok()) return enumeration.error();
  std::vector<DeviceSummary> devices = std::move(enumeration.value().devices);
  const std::set<std::string> serials = collect_device_serials(devices);

  // Only a session whose serial is absent from the fresh list triggers the stops.
  const MissingCheck check = session_device_missing(*state.live, serials);
  if (!check.ok) return lifecycle_error();
  if (check.missing) {
    // The recording goes first so its file is complete before the frames stop arriving.
    if (auto failed = state.control.stop_recording()) return *failed;
    if (auto failed = stop_session_if_device_missing(state, serials)) return *failed;
    // Pushed whenever the camera was missing and both stops returned no error.
    core::DiagnosticEntry entry = recording_stopped_entry();
    mark_refresh_action(entry);
    state.push_diagnostic(std::move(entry));
  }

  // The exchange stores the current epoch as seen, so only the first refresh after a change
  // reports it: previous 3 and current 5 gives one "from 3 to 5" entry, while equal values give
  // none.
  const std::uint64_t current = state.device_change_epoch->load();
  const std::uint64_t previous = state.last_seen_device_change_epoch.exchange(current);
  if (current != previous) {
    core::DiagnosticEntry entry =
        core::new_diagnostic_entry("info", "device", "DEVICE_CONNECTION_CHANGED", "logs.deviceChanged",
                                   fmt::format("SDK device-change epoch advanced from {} to {}", previous, current),
                                   std::nullopt, false, std::nullopt);
    mark_refresh_action(entry);
    state.push_diagnostic(std::move(entry));
  }
  // The device list is returned even when the session was stopped.
  return devices;
}

}  // namespace orx::device_commands
