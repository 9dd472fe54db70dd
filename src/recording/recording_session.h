// A recording beside a live session: the ActiveRecording in NativeState's recording slot, the
// recorder queue attached to the session, the writer thread "orx-mcap-writer", and the start, stop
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

#include "core/command_error.hpp"
#include "core/native_state.hpp"
#include "base/guarded.hpp"
#include "live_session.h"
#include "recording_calibration.h"
#include "recording_writer.h"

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
    enum class Kind { DestinationInvalid, AlreadyActive, FrameSetUnavailable, SessionReplaced, StateFailed, WorkerFailed };
    Kind kind;
    std::string detail;  // WorkerFailed
    std::string text() const;
};
app::CommandError map_recording_error(const RecordingError& error);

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

using StatusOrError = std::variant<std::optional<RecordingStatus>, app::CommandError>;

// The whole start: checks, calibration, writer, queue, thread. Blocking (the calibration check).
std::variant<RecordingStatus, app::CommandError> start_recording(app::NativeState& state,
                                                                 const StartRecordingRequest& request,
                                                                 const RecordingHooks& hooks = {});
// Stops the recording of `session_id` under the live-session lifecycle lock; null status when none.
StatusOrError stop_recording(app::NativeState& state, std::string_view session_id);
// The running recording's status; a recording whose writer ended is answered once, then null.
StatusOrError get_recording_status(app::NativeState& state, std::string_view session_id);
// Stops whatever recording runs (before a new session, on device loss, at tear-down).
std::variant<std::optional<RecordingStatus>, RecordingError> stop_active_recording(app::NativeState& state);
std::variant<std::optional<RecordingStatus>, RecordingError> stop_recording_for_session(app::NativeState& state,
                                                                                        std::string_view session_id);

// The live session's seams: its stop-by-command stops that session's recording first, and a new
// session's start stops whatever recording runs; both answer the recording's command error.
std::function<std::optional<app::CommandError>(std::string_view session_id)> recording_stop_hook(app::NativeState& state);
std::function<std::optional<app::CommandError>()> active_recording_stop_hook(app::NativeState& state);

// "device serial must be ORX followed by 16 uppercase hexadecimal digits" unless exactly that form.
std::optional<std::string> parse_device_serial(std::string_view serial);
// The rest of the first "firmware_version=" line, trimmed; empty without one.
std::string device_firmware_version(std::string_view device_info);

}  // namespace orx::recording

namespace orx::app {
struct ActiveRecording {
    ActiveRecording() = default;
    // A recording dropped without a stop still ends in order: its writer is told to stop and joined,
    // so the file is finished and no running thread is destroyed.
    ~ActiveRecording();
    ActiveRecording(const ActiveRecording&) = delete;
    ActiveRecording& operator=(const ActiveRecording&) = delete;

    std::string session_id, destination, partial_path;
    uint64_t started_at_unix_ms = 0;
    std::shared_ptr<recording::RecordingShared> shared;
    std::shared_ptr<LiveSessionSlot> live_slot;
    std::shared_ptr<live::RecorderQueue> queue;
    std::optional<std::thread> writer_thread;
};
}  // namespace orx::app
