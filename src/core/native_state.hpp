// NativeState: the managed application state every device, live, recording, point-cloud and
// diagnostics command receives. Each member has its own lock (or is atomic); tear-down finalises a
// recording, stops the live session and closes the library context, in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/command_error.hpp"
#include "core/diagnostics_log.hpp"
#include "core/sdk_binding.hpp"
#include "base/guarded.hpp"

namespace orx::app {

struct LiveSessionError;

struct SdkState {
  std::optional<SdkContext> context;
  std::optional<std::string> init_error;       // present exactly when context is absent
  std::optional<std::string> monitor_warning;  // the callback could not be registered
};

// A running strict live session. The live-session module derives its session from this, so the core
// can find a session by id without knowing how it streams.
class LiveSession {
public:
  explicit LiveSession(std::uint64_t id, std::string device_serial = {})
      : id_(id), device_serial_(std::move(device_serial)) {}
  virtual ~LiveSession() = default;
  std::uint64_t id() const { return id_; }
  // The camera the session streams from (a device refresh stops the session when it is gone).
  virtual std::string device_serial() const { return device_serial_; }

private:
  std::uint64_t id_;
  std::string device_serial_;
};

struct LiveSessionSlotState {
  std::shared_ptr<LiveSession> session;
  std::uint64_t next_session_id = 1;
};

// Shared with the station camera and the frame scheme.
struct LiveSessionSlot {
  base::Guarded<LiveSessionSlotState> state;
  base::GuardedMutex lifecycle;  // serialises session start and stop, recording stop and device refresh
};

// Defined by the recording module.
struct ActiveRecording;

struct NativeState {
  NativeState(SdkState sdk_state, std::uint64_t epoch_start = 0);
  explicit NativeState(SdkState sdk_state, std::shared_ptr<std::atomic<std::uint64_t>> epoch);
  ~NativeState();  // drop_native_state
  NativeState(const NativeState&) = delete;
  NativeState& operator=(const NativeState&) = delete;

  base::Guarded<SdkState> sdk;
  std::shared_ptr<LiveSessionSlot> live = std::make_shared<LiveSessionSlot>();
  base::Guarded<std::shared_ptr<ActiveRecording>> recording;
  std::shared_ptr<std::atomic<std::uint64_t>> device_change_epoch;
  std::atomic<std::uint64_t> last_seen_device_change_epoch{0};
  base::Guarded<DiagnosticsLog> diagnostics;

  // Tear-down seams, set by the modules that own the recording and the live session.
  void set_recording_stopper(std::function<void(NativeState&)> stop);
  void set_live_session_stopper(std::function<void(NativeState&)> stop);

  // Seams of the camera-removed path of refresh_devices, filled by the recording and live-session
  // modules. Defaults: there is no active recording; the slot's session is taken out and dropped.
  using RecordingStop = std::function<std::optional<CommandError>(NativeState&)>;
  using SessionStop = std::function<std::optional<LiveSessionError>(NativeState&)>;
  void set_removal_recording_stop(RecordingStop stop);
  void set_removal_session_stop(SessionStop stop);
  // Stops and finalises the active recording, whatever its session; the mapped error on failure.
  std::optional<CommandError> stop_active_recording();
  // Stops the running live session; the caller holds the lifecycle lock.
  std::optional<LiveSessionError> stop_current_live_session();

  // Appends to the diagnostics ring; false when its lock is poisoned.
  bool push_diagnostic(DiagnosticEntry entry);

private:
  std::mutex seams_mutex_;
  std::function<void(NativeState&)> stop_active_recording_;
  std::function<void(NativeState&)> stop_current_live_session_;
  RecordingStop removal_recording_stop_;
  SessionStop removal_session_stop_;
};

struct LiveSessionError;

// The running session when its decimal id equals `session_id` byte for byte; otherwise null, with
// `error` (when given) set to NotActive, Replaced or StateLockFailed. The slot lock is held only for
// the lookup.
std::shared_ptr<LiveSession> live_session_for_id(LiveSessionSlot& slot, std::string_view session_id,
                                                 LiveSessionError* error);

}  // namespace orx::app
