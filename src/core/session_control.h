// SessionControl: the one owner of the stop order - recording, then live session, then device. It is
// built with the application state at start-up; the recording and live-session modules hand in how
// their part stops when they register, and the live commands, the recording and the device refresh
// ask it to stop things instead of reaching into each other.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/command_error.h"

namespace orx::core {

class SessionControl {
 public:
  // How the recording module stops a recording: the active one (no session id) or that of one
  // session (a recording of another session is an error); nothing running is a success.
  using RecordingStop = std::function<std::optional<CommandError>(std::optional<std::string_view> session_id)>;
  // How the live-session module stops the running session (the caller holds the lifecycle lock);
  // nothing running is a success.
  using SessionStop = std::function<std::optional<CommandError>()>;
  // How the recording module finishes the active recording for a caller that reports the outcome: as
  // the stop, and a recording whose file was left under its partial name (a write failed) answers that
  // failure.
  using RecordingFinish = std::function<std::optional<CommandError>()>;
  // Closes the device library (last at tear-down).
  using DeviceClose = std::function<void()>;

  void set_recording_stop(RecordingStop stop);
  void set_recording_finish(RecordingFinish finish);
  void set_session_stop(SessionStop stop);
  void set_device_close(DeviceClose close);

  // Stops the active recording, whatever its session. Without a recording module nothing records.
  std::optional<CommandError> stop_recording();
  // Stops the recording of `session_id`.
  std::optional<CommandError> stop_recording_of(std::string_view session_id);
  // Stops the active recording and answers a recording that was not published as a failure too; the
  // stops above drop the stopped recording's status, as a new session or a refresh must not fail on it.
  std::optional<CommandError> finish_recording();
  // Stops the running live session (the caller holds the lifecycle lock); the recording, if any, must
  // be stopped first.
  std::optional<CommandError> stop_session();
  // Tear-down: the recording, the session, then the device; failures are passed over, since nothing
  // can be reported any more, but no finished file may be lost.
  void stop_all() noexcept;

 private:
  std::mutex mutex_;
  RecordingStop recording_;
  RecordingFinish recording_finish_;
  SessionStop session_;
  DeviceClose device_;
};

}  // namespace orx::core