// A recording beside a live session: the Recorder that holds at most one ActiveRecording, the
// recorder queue subscribed to the session, the writer thread "orx-mcap-writer", and the start, stop
// and status operations behind the recording commands (transport-free; JSON only for the status).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/command_error.h"
#include "core/native_state.h"
#include "base/guarded.h"
#include "live_session/live_session.h"
#include "recording/recorder_queue.h"
#include "recording/recording_calibration.h"
#include "recording/recording_writer.h"

namespace orx::recording {

struct RecordingStatus {
  std::string session_id, destination, partial_path;
  uint64_t started_at_unix_ms = 0;
  bool active = false;
  uint64_t written_frame_sets = 0;
  uint64_t dropped_frame_sets = 0;
  std::optional<std::string> error;
};
nlohmann::ordered_json serialize_recording_status(const RecordingStatus& status);

struct RecordingError {
  enum class Kind {
    DestinationInvalid,
    AlreadyActive,
    FrameSetUnavailable,
    SessionReplaced,
    StateFailed,
    WorkerFailed
  };
  Kind kind;
  std::string detail;  // WorkerFailed
  std::string text() const;
};
core::CommandError map_recording_error(const RecordingError& error);

// The parts the writer thread shares with the ActiveRecording.
struct RecordingShared {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> final_dropped{0};
  base::Guarded<std::optional<std::string>> last_error;
  std::atomic<bool> ended{false};     // the thread body has returned
  std::atomic<bool> panicked{false};  // ...by failing
};

struct StartRecordingRequest {
  std::string session_id;
  std::string serial;
  std::optional<std::string> destination;
};

// What a start may take from elsewhere; tests replace the check, the destination folder, the points.
struct RecordingHooks {
  std::function<CheckResult<RecordingCalibration>(const std::string& serial, const DepthIntrinsicsRecord& session)>
      check_calibration = check_recording_calibration;
  DepthPointsFn depth_points;  // empty: the device library's point-cloud filter, one per recording
  uint64_t chunk_size = 786432;
  // Runs before each frame set is written (tests stall the writer with it).
  std::function<void()> before_frame_set;
};

// The value of a recording operation or the command error it answers instead.
template <class T>
using RecordingResult = base::Result<T, core::CommandError>;

using StatusOrError = RecordingResult<std::optional<RecordingStatus>>;
// The recorder's own stop, whose failure the caller still maps to its answer.
using StopResult = base::Result<std::optional<RecordingStatus>, RecordingError>;

// One running recording: its writer thread and the queue subscribed to its session.
struct ActiveRecording {
  ActiveRecording() = default;
  // A recording dropped without a stop still ends in order: its writer is told to stop and joined,
  // so the file is finished and no running thread is destroyed.
  ~ActiveRecording();
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;

  std::string session_id, destination, partial_path;
  uint64_t started_at_unix_ms = 0;
  std::shared_ptr<RecordingShared> shared;
  std::shared_ptr<RecorderQueue> queue;
  std::optional<std::thread> writer_thread;
};

// The application's recording side: at most one recording, beside the live-session slot it records
// from. Lock order: the slot's lifecycle lock, then `active`, then `failed` or (one at a time) the
// slot's locks.
struct Recorder {
  explicit Recorder(std::shared_ptr<core::LiveSessionSlot> live_slot) : live(std::move(live_slot)) {}
  std::shared_ptr<core::LiveSessionSlot> live;
  base::Guarded<std::shared_ptr<ActiveRecording>> active;
  // The last recording that ended with an error, answered as its session's status until the next start.
  base::Guarded<std::optional<RecordingStatus>> failed;
};

// The whole start: checks, calibration, writer, queue, thread. Blocking (the calibration check).
RecordingResult<RecordingStatus> start_recording(Recorder& recorder, const StartRecordingRequest& request,
                                                 const RecordingHooks& hooks = {});
// Stops the recording of `session_id` under the live-session lifecycle lock; null status when none.
StatusOrError stop_recording(Recorder& recorder, std::string_view session_id);
// The running recording's status; a recording whose writer ended is answered once, then null, unless
// it ended with an error: that status is answered until the next start.
StatusOrError get_recording_status(Recorder& recorder, std::string_view session_id);
// Stops whatever recording runs (before a new session, on device loss, at tear-down).
StopResult stop_active_recording(Recorder& recorder);
StopResult stop_recording_for_session(Recorder& recorder, std::string_view session_id);

// The recording's part of the stop order, for core::SessionControl: the active recording (no id) or
// that of one session, answered as a command error.
std::optional<core::CommandError> stop_recording_in_order(Recorder& recorder,
                                                          std::optional<std::string_view> session_id);

// The active recording stopped for a caller that reports how it ended: as `stop_recording_in_order`,
// and a recording whose file is left under its partial name (a write failed) answers `WorkerFailed`
// with its error and that path.
std::optional<core::CommandError> finish_recording_in_order(Recorder& recorder);

// "device serial must be ORX followed by 16 uppercase hexadecimal digits" unless exactly that form.
std::optional<std::string> parse_device_serial(std::string_view serial);
// The rest of the first "firmware_version=" line, trimmed; empty without one.
std::string device_firmware_version(std::string_view device_info);

}  // namespace orx::recording