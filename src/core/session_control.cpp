// The stop order; see session_control.h.
#include "core/session_control.h"

namespace orx::core {

// Keeps the stop callbacks that the modules register, under one mutex, and runs them on request.
// Each stop copies its callback under the lock and calls it after release, so a callback may
// re-register or reach this object without deadlocking. A callback that was never set answers
// success. stop_all moves every callback out, then runs the recording, the session and the device
// in that order, and drops any exception.
void SessionControl::set_recording_stop(RecordingStop stop) {
  std::lock_guard<std::mutex> held(mutex_);
  recording_ = std::move(stop);
}

void SessionControl::set_recording_finish(RecordingFinish finish) {
  std::lock_guard<std::mutex> held(mutex_);
  recording_finish_ = std::move(finish);
}

void SessionControl::set_session_stop(SessionStop stop) {
  std::lock_guard<std::mutex> held(mutex_);
  session_ = std::move(stop);
}

void SessionControl::set_device_close(DeviceClose close) {
  std::lock_guard<std::mutex> held(mutex_);
  device_ = std::move(close);
}

std::optional<CommandError> SessionControl::stop_recording() {
  RecordingStop stop;
  {
    std::lock_guard<std::mutex> held(mutex_);
    stop = recording_;
  }
  if (!stop) return std::nullopt;
  return stop(std::nullopt);
}

std::optional<CommandError> SessionControl::stop_recording_of(std::string_view session_id) {
  RecordingStop stop;
  {
    std::lock_guard<std::mutex> held(mutex_);
    stop = recording_;
  }
  if (!stop) return std::nullopt;
  return stop(session_id);
}

std::optional<CommandError> SessionControl::finish_recording() {
  RecordingFinish finish;
  {
    std::lock_guard<std::mutex> held(mutex_);
    finish = recording_finish_;
  }
  if (!finish) return stop_recording();
  return finish();
}

std::optional<CommandError> SessionControl::stop_session() {
  SessionStop stop;
  {
    std::lock_guard<std::mutex> held(mutex_);
    stop = session_;
  }
  if (!stop) return std::nullopt;
  return stop();
}

void SessionControl::stop_all() noexcept {
  RecordingStop recording;
  SessionStop session;
  DeviceClose device;
  {
    std::lock_guard<std::mutex> held(mutex_);
    recording = std::move(recording_);
    // Cleared without being called, so a later finish_recording falls through to stop_recording,
    // which finds nothing set and answers nullopt.
    recording_finish_ = nullptr;
    session = std::move(session_);
    device = std::move(device_);
  }
  try {
    if (recording) (void)recording(std::nullopt);
  } catch (...) {}
  try {
    if (session) (void)session();
  } catch (...) {}
  try {
    if (device) device();
  } catch (...) {}
}

}  // namespace orx::core
