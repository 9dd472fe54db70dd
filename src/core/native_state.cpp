// NativeState and its tear-down; see native_state.h.
#include "core/native_state.h"

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/command_error.h"

namespace orx::core {

DiagnosticEntry new_diagnostic_entry(std::string severity, std::string subsystem, std::string code,
                                     std::string summary_key, std::string raw, std::optional<std::string> detail,
                                     bool retryable, std::optional<std::string> action_key) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) ms = 0;  // a clock set before 1970
  return DiagnosticEntry{fmt::format("unix-ms:{}", ms), std::move(severity), std::move(subsystem), std::move(code),
                         std::move(summary_key),        std::move(raw),      std::move(detail),    retryable,
                         std::move(action_key)};
}

NativeState::NativeState(SdkState sdk_state, std::uint64_t epoch_start)
    : NativeState(std::move(sdk_state), std::make_shared<std::atomic<std::uint64_t>>(epoch_start)) {}

NativeState::NativeState(SdkState sdk_state, std::shared_ptr<std::atomic<std::uint64_t>> epoch)
    : sdk(std::in_place, std::move(sdk_state)), device_change_epoch(std::move(epoch)) {
  // Until a live-session module hands in its stop, stopping takes the session out of the slot; the
  // last reference ends the session's own work.
  control.set_session_stop([slot = live]() -> std::optional<CommandError> {
    std::shared_ptr<LiveSession> session;
    {
      auto held = slot->state.lock_unless_poisoned();
      if (!held)
        return command_error_from_string("LIVE_SESSION_STATE_FAILED", ErrorSubsystem::Session,
                                         "live session state lock failed");
      session = std::move((*held)->session);
    }
    session.reset();  // outside the slot lock
    return std::nullopt;
  });
  control.set_device_close([this] { close_device(); });
}

bool NativeState::push_diagnostic(DiagnosticEntry entry) {
  auto held = diagnostics.lock_unless_poisoned();
  if (!held) return false;
  (*held)->push(std::move(entry));
  return true;
}

NativeState::~NativeState() {
  control.stop_all();
}

void NativeState::close_device() {
  auto held = sdk.lock_unless_poisoned();
  if (!held) {
    // The context cannot be closed behind a poisoned lock, so its monitor may still count changes:
    // the counter it writes into must outlive this state.
    static std::mutex kept_mutex;
    static std::vector<DeviceChangeEpoch> kept;
    std::lock_guard<std::mutex> guard(kept_mutex);
    kept.push_back(device_change_epoch);
    return;
  }
  if ((*held)->context) {
    close_sdk_context(*(*held)->context);
    (*held)->context.reset();
  }
}

}  // namespace orx::core