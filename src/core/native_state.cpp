// NativeState and its tear-down; see native_state.hpp.
#include "core/native_state.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/command_error.hpp"

namespace orx::app {

DiagnosticEntry new_diagnostic_entry(std::string severity, std::string subsystem, std::string code,
                                     std::string summary_key, std::string raw, std::optional<std::string> detail,
                                     bool retryable, std::optional<std::string> action_key) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  if (ms < 0) ms = 0;  // a clock set before 1970
  return DiagnosticEntry{fmt::format("unix-ms:{}", ms), std::move(severity), std::move(subsystem), std::move(code),
                         std::move(summary_key), std::move(raw), std::move(detail), retryable, std::move(action_key)};
}

NativeState::NativeState(SdkState sdk_state, std::uint64_t epoch_start)
    : NativeState(std::move(sdk_state), std::make_shared<std::atomic<std::uint64_t>>(epoch_start)) {}

NativeState::NativeState(SdkState sdk_state, std::shared_ptr<std::atomic<std::uint64_t>> epoch)
    : sdk(std::in_place, std::move(sdk_state)), device_change_epoch(std::move(epoch)) {}

void NativeState::set_recording_stopper(std::function<void(NativeState&)> stop) {
  std::lock_guard<std::mutex> held(seams_mutex_);
  stop_active_recording_ = std::move(stop);
}

void NativeState::set_live_session_stopper(std::function<void(NativeState&)> stop) {
  std::lock_guard<std::mutex> held(seams_mutex_);
  stop_current_live_session_ = std::move(stop);
}

void NativeState::set_removal_recording_stop(RecordingStop stop) {
  std::lock_guard<std::mutex> held(seams_mutex_);
  removal_recording_stop_ = std::move(stop);
}

void NativeState::set_removal_session_stop(SessionStop stop) {
  std::lock_guard<std::mutex> held(seams_mutex_);
  removal_session_stop_ = std::move(stop);
}

std::optional<CommandError> NativeState::stop_active_recording() {
  RecordingStop stop;
  {
    std::lock_guard<std::mutex> held(seams_mutex_);
    stop = removal_recording_stop_;
  }
  if (!stop) return std::nullopt;  // no recording module: nothing can be recording
  return stop(*this);
}

std::optional<LiveSessionError> NativeState::stop_current_live_session() {
  SessionStop stop;
  {
    std::lock_guard<std::mutex> held(seams_mutex_);
    stop = removal_session_stop_;
  }
  if (stop) return stop(*this);
  std::shared_ptr<LiveSession> session;
  {
    auto slot = live->state.lock_unless_poisoned();
    if (!slot) return LiveSessionError{LiveSessionError::Kind::StateLockFailed, {}, {}};
    session = std::move((*slot)->session);
  }
  // Dropped outside the slot lock: the last reference ends the session's own work.
  session.reset();
  return std::nullopt;
}

bool NativeState::push_diagnostic(DiagnosticEntry entry) {
  auto held = diagnostics.lock_unless_poisoned();
  if (!held) return false;
  (*held)->push(std::move(entry));
  return true;
}

NativeState::~NativeState() {
  std::function<void(NativeState&)> stop_recording, stop_live;
  {
    std::lock_guard<std::mutex> held(seams_mutex_);
    stop_recording = std::move(stop_active_recording_);
    stop_live = std::move(stop_current_live_session_);
  }
  // Results are discarded: nothing can be reported any more, but no finished file may be lost.
  try {
    if (stop_recording) stop_recording(*this);
  } catch (...) {
  }
  try {
    if (stop_live) stop_live(*this);
  } catch (...) {
  }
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

std::shared_ptr<LiveSession> live_session_for_id(LiveSessionSlot& slot, std::string_view session_id,
                                                 LiveSessionError* error) {
  std::shared_ptr<LiveSession> session;
  {
    auto held = slot.state.lock_unless_poisoned();
    if (!held) {
      if (error) *error = LiveSessionError{LiveSessionError::Kind::StateLockFailed, {}, {}};
      return nullptr;
    }
    session = (*held)->session;
  }
  if (!session) {
    if (error) *error = LiveSessionError{LiveSessionError::Kind::NotActive, {}, {}};
    return nullptr;
  }
  // Ids are compared as texts: "0042" names no session, not session 42.
  if (fmt::format("{}", session->id()) != session_id) {
    if (error) *error = LiveSessionError{LiveSessionError::Kind::Replaced, {}, {}};
    return nullptr;
  }
  return session;
}

}  // namespace orx::app
