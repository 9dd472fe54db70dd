// Recording start, stop and status, the recorder queue attachment and the writer thread. Lock order:
// the live-session lifecycle lock, then the recording slot, then (one at a time) the live slot and the
// session's own locks. The writer thread never takes the recording slot, so a stopper may join it there.
#include "recording_session.h"

#include "base/text.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "live_commands.h"
#include "point_cloud.h"
#include "snapshot.h"

namespace orx::recording {
namespace {

using live::LiveFrameSet;
using live::RecorderQueue;
using Clock = std::chrono::system_clock;

uint64_t unix_time_ns() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

RecordingError error(RecordingError::Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

void store_error(RecordingShared& shared, const std::string& text) {
    if (auto slot = shared.last_error.lock_unless_poisoned()) **slot = text;
}

uint64_t queue_dropped(RecorderQueue& queue) {
    auto state = queue.state.lock_unless_poisoned();
    return state ? (*state)->dropped : 0;
}

RecordingStatus status_snapshot(const app::ActiveRecording& r, bool active) {
    RecordingStatus s;
    s.session_id = r.session_id;
    s.destination = r.destination;
    s.partial_path = r.partial_path;
    s.started_at_unix_ms = r.started_at_unix_ms;
    s.active = active;
    s.written_frame_sets = r.shared->written.load();
    s.dropped_frame_sets = std::max(r.queue ? queue_dropped(*r.queue) : 0, r.shared->final_dropped.load());
    if (auto slot = r.shared->last_error.lock_unless_poisoned()) s.error = **slot;
    return s;
}

// Seeds the queue with the session's latest frame set and attaches it; an older queue is closed.
std::optional<app::LiveSessionError> attach_recorder(app::LiveSessionSlot& slot, std::string_view session_id,
                                                     const std::shared_ptr<RecorderQueue>& queue) {
    auto found = live::live_session_for_id(slot, session_id);
    if (auto* e = std::get_if<app::LiveSessionError>(&found)) return *e;
    auto& session = std::get<std::shared_ptr<live::LiveSession>>(found);
    std::optional<LiveFrameSet> latest;
    {
        auto held = session->latest_frame_set->lock_unless_poisoned();
        if (!held) return live::live_error(live::LiveErrorKind::StateLockFailed);
        latest = (*held)->frame_set;
    }
    if (!latest) return live::live_error(live::LiveErrorKind::FrameSetReplaced);
    live::enqueue_recording_frame_set(*queue, std::move(*latest));
    auto attachment = session->recorder->lock_unless_poisoned();
    if (!attachment) return live::live_error(live::LiveErrorKind::StateLockFailed);
    if (**attachment && **attachment != queue) live::close_recorder_queue(***attachment);
    **attachment = queue;
    // A capture that failed before this attachment will not fail the queue on its way out.
    if (auto stats = session->statistics->lock_unless_poisoned(); stats && (*stats)->worker_error)
        live::fail_recorder_queue(*queue, *(*stats)->worker_error);
    return std::nullopt;
}

// Removes the queue from its session (when still there) and closes it in every case.
void detach_recorder(app::LiveSessionSlot& slot, std::string_view session_id, const std::shared_ptr<RecorderQueue>& queue) {
    live::close_recorder_queue(*queue);
    auto found = live::live_session_for_id(slot, session_id);
    if (auto* session = std::get_if<std::shared_ptr<live::LiveSession>>(&found)) {
        if (auto attachment = (*session)->recorder->lock_unless_poisoned(); attachment && **attachment == queue) **attachment = nullptr;
    }
}

std::optional<LiveFrameSet> pop_oldest(RecorderQueue& queue) {
    auto state = queue.state.lock_unless_poisoned();
    if (!state || (*state)->frame_sets.empty()) return std::nullopt;
    LiveFrameSet set = std::move((*state)->frame_sets.front());
    (*state)->frame_sets.pop_front();
    return set;
}

struct WriterJob {
    std::unique_ptr<RecordingWriter> writer;
    std::shared_ptr<RecordingShared> shared;
    std::shared_ptr<RecorderQueue> queue;
    std::shared_ptr<app::LiveSessionSlot> live_slot;
    std::string session_id;
    std::function<void()> before_frame_set;
};

void recording_writer_loop(WriterJob& job) {
    RecordingShared& shared = *job.shared;
    bool failed = false;
    auto write_one = [&](const LiveFrameSet& set) {
        if (job.before_frame_set) job.before_frame_set();
        if (auto e = job.writer->write_frame_set(set, unix_time_ns())) {
            store_error(shared, *e);
            failed = true;
            return;
        }
        shared.written.fetch_add(1);
    };
    while (!shared.stop.load()) {
        auto set = pop_oldest(*job.queue);
        if (!set) {
            // The live capture failed and everything it queued is written: the recording ends with
            // its failure, as when a write fails.
            if (auto failure = live::drained_capture_failure(*job.queue)) {
                store_error(shared, "live capture failed: " + *failure);
                failed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        write_one(*set);
        if (failed) break;
    }
    // Closed first, so the acquisition thread adds nothing more; what it queued before the stop was
    // captured before the stop and is written before the end event.
    detach_recorder(*job.live_slot, job.session_id, job.queue);
    while (!failed) {
        auto set = pop_oldest(*job.queue);
        if (!set) break;
        write_one(*set);
    }
    shared.final_dropped.store(queue_dropped(*job.queue));
    if (auto e = job.writer->finalize(!failed, unix_time_ns())) store_error(shared, *e);
    job.writer.reset();  // an MCAP writer still open is finished here
}

// The recording's own point-cloud filter (decimation 1), so the live view's cache is not disturbed.
std::variant<DepthPointsFn, std::string> library_depth_points() {
    auto created = pointcloud::new_point_cloud_filter(1);
    if (auto* e = std::get_if<std::string>(&created)) return *e;
    std::shared_ptr<orx_point_cloud_filter> filter = std::get<std::shared_ptr<orx_point_cloud_filter>>(created);
    auto points = std::make_shared<std::vector<float>>();
    return DepthPointsFn([filter, points](const uint16_t* depth, uint32_t width, uint32_t height,
                                          const DepthIntrinsicsRecord& k) -> std::variant<std::vector<uint8_t>, std::string> {
        const uint64_t count = uint64_t{width} * height;
        orx_intrinsics intrinsics{sizeof(orx_intrinsics), ORX_ABI_VERSION, width, height, k.fx, k.fy, k.cx, k.cy};
        points->resize(count * 3);
        if (orx_point_cloud_filter_apply(filter.get(), depth, count, &intrinsics, points->data(), count) != ORX_STATUS_OK)
            return std::string(orx_get_last_error());
        std::vector<uint8_t> out(count * 12);
        uint8_t* end = out.data();
        for (uint64_t i = 0; i < count; ++i) {
            const float* p = points->data() + 3 * i;
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
            std::memcpy(end, p, 12);
            end += 12;
        }
        out.resize(static_cast<std::size_t>(end - out.data()));
        return out;
    });
}

app::CommandError calibration_failed(const std::string& text) {
    return app::command_error_with_message("RECORDING_CALIBRATION_FAILED", app::ErrorSubsystem::Record, text);
}

}  // namespace

std::string RecordingError::text() const {
    switch (kind) {
        case Kind::DestinationInvalid: return kDestinationInvalidText;
        case Kind::AlreadyActive: return "a recording is already active";
        case Kind::FrameSetUnavailable: return "no strict FrameSet is available yet";
        case Kind::SessionReplaced: return "recording belongs to a replaced live session";
        case Kind::StateFailed: return "recording state lock failed";
        case Kind::WorkerFailed: return "recording worker failed: " + detail;
    }
    return {};
}

app::CommandError map_recording_error(const RecordingError& e) {
    static const char* codes[] = {"RECORDING_DESTINATION_INVALID", "RECORDING_ALREADY_ACTIVE",
                                  "RECORDING_FRAME_SET_UNAVAILABLE", "RECORDING_SESSION_REPLACED",
                                  "RECORDING_STATE_FAILED", "RECORDING_WORKER_FAILED"};
    app::CommandError c;
    c.code = codes[static_cast<int>(e.kind)];
    c.subsystem = app::ErrorSubsystem::Record;
    c.retryable = !(e.kind == RecordingError::Kind::DestinationInvalid || e.kind == RecordingError::Kind::AlreadyActive);
    c.message_key = "errors.recordingFailed";
    c.action_key = "actions.retry";
    c.raw = e.text();
    return c;
}

nlohmann::ordered_json serialize_recording_status(const RecordingStatus& s) {
    nlohmann::ordered_json j;
    j["sessionId"] = s.session_id;
    j["destination"] = s.destination;
    j["partialPath"] = s.partial_path;
    j["startedAtUnixMs"] = std::to_string(s.started_at_unix_ms);
    j["active"] = s.active;
    j["writtenFrameSets"] = std::to_string(s.written_frame_sets);
    j["droppedFrameSets"] = std::to_string(s.dropped_frame_sets);
    j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
    return j;
}

std::optional<std::string> parse_device_serial(std::string_view serial) {
    bool ok = serial.size() == 19 && serial.substr(0, 3) == "ORX";
    for (std::size_t i = 3; ok && i < 19; ++i)
        ok = (serial[i] >= '0' && serial[i] <= '9') || (serial[i] >= 'A' && serial[i] <= 'F');
    if (ok) return std::nullopt;
    return std::string("device serial must be ORX followed by 16 uppercase hexadecimal digits");
}

std::string device_firmware_version(std::string_view info) {
    constexpr std::string_view key = "firmware_version=";
    while (!info.empty()) {
        const auto nl = info.find('\n');
        std::string_view line = info.substr(0, nl);
        info = nl == std::string_view::npos ? std::string_view{} : info.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, key.size()) == key) return std::string(base::trim(line.substr(key.size())));
    }
    return {};
}

std::variant<RecordingStatus, app::CommandError> start_recording(app::NativeState& state,
                                                                 const StartRecordingRequest& request,
                                                                 const RecordingHooks& hooks) {
    // 1. Destination.
    std::string destination;
    if (request.destination) {
        destination = *request.destination;
    } else {
        auto folder = capture::default_capture_folder();
        if (auto* e = std::get_if<std::string>(&folder)) return app::downloads_unavailable_error(*e);
        destination = (std::get<std::filesystem::path>(folder) / (capture::capture_file_name("recording") + ".mcap")).string();
    }
    app::LiveSessionSlot& live_slot = *state.live;
    // Held to the end: a session start or stop waits until this recording is stored (and then stops it
    // first), so the session cannot be replaced between the attachment and the store, which would
    // leave a recording active on a queue nobody feeds.
    auto lifecycle = live_slot.lifecycle.lock_unless_poisoned();
    if (!lifecycle) return app::map_live_session_error(live::live_error(live::LiveErrorKind::StateLockFailed));

    // 2-4. Session, serial, depth.
    DepthIntrinsicsRecord intrinsics;
    {
        auto found = live::live_session_for_id(live_slot, request.session_id);
        if (auto* e = std::get_if<app::LiveSessionError>(&found)) return app::map_live_session_error(*e);
        const auto& session = std::get<std::shared_ptr<live::LiveSession>>(found);
        if (session->serial != request.serial)
            return app::map_live_session_error(live::live_error(live::LiveErrorKind::Replaced));
        if (!session->depth_intrinsics.present) {
            // Say why there is no depth geometry instead of speaking of point clouds in general.
            auto e = app::map_live_session_error(live::live_error(live::LiveErrorKind::PointCloudUnavailable));
            e.raw = session->primary_stream_id == live::kStreamDepth
                        ? "recording needs the depth stream's intrinsics, which the camera did not report for this "
                          "session; restart the live session or reconnect the camera"
                        : "recording needs a depth session with both infrared streams; a pseudo-colour session cannot "
                          "be recorded";
            return e;
        }
        const auto& d = session->depth_intrinsics;
        intrinsics = {d.width, d.height, d.fx, d.fy, d.cx, d.cy};
    }

    // 5. Calibration check (blocking).
    std::optional<RecordingCalibration> calibration;
    try {
        auto checked = hooks.check_calibration(request.serial, intrinsics);
        if (auto* e = std::get_if<std::string>(&checked)) return calibration_failed(*e);
        calibration = std::move(std::get<RecordingCalibration>(checked));
    } catch (const std::exception& e) {
        return calibration_failed(std::string("calibration check failed: ") + e.what());
    }

    // 6-7. The slot stays locked until the recording is stored.
    auto slot = state.recording.lock_unless_poisoned();
    if (!slot) return map_recording_error(error(RecordingError::Kind::StateFailed));
    if (**slot) return map_recording_error(error(RecordingError::Kind::AlreadyActive));

    // 8-9. Anchor from the latest frame set.
    uint64_t device_anchor = 0;
    {
        auto latest = live::latest_live_frame_set(live_slot, request.session_id);
        if (auto* e = std::get_if<app::LiveSessionError>(&latest))
            return map_recording_error(error(RecordingError::Kind::WorkerFailed, e->text()));
        const auto& set = std::get<std::optional<LiveFrameSet>>(latest);
        if (!set) return map_recording_error(error(RecordingError::Kind::FrameSetUnavailable));
        bool has_depth = false;
        for (const auto& m : set->members) has_depth |= m.stream_id == live::kStreamDepth && m.format_id == live::kFormatDepth16;
        if (!has_depth) return map_recording_error(error(RecordingError::Kind::FrameSetUnavailable));
        device_anchor = live::frame_set_timestamp_us(*set);
    }

    // 10-12.
    const uint64_t start_ns = unix_time_ns();
    if (auto e = parse_device_serial(request.serial)) return map_recording_error(error(RecordingError::Kind::WorkerFailed, *e));
    RecordingWriterConfig config;
    config.destination = destination;
    config.serial = request.serial;
    config.firmware_version = device_firmware_version(calibration->archive.device_info_text);
    config.calibration_id = calibration->ini_digest;
    config.initial_settings = initial_recording_settings(calibration->ini_digest, calibration->archive.device_info_text);
    config.device_anchor_us = device_anchor;
    config.epoch_anchor_ns = start_ns;
    config.start_time_ns = start_ns;
    config.chunk_size = hooks.chunk_size;
    if (hooks.depth_points) {
        config.depth_points = hooks.depth_points;
    } else {
        auto points = library_depth_points();
        if (auto* e = std::get_if<std::string>(&points))
            return map_recording_error(error(RecordingError::Kind::WorkerFailed, "recording geometry failed: " + *e));
        config.depth_points = std::move(std::get<DepthPointsFn>(points));
    }
    config.calibration = std::move(calibration);

    // 13.
    auto started = RecordingWriter::start(std::move(config));
    if (auto* f = std::get_if<StartFailure>(&started))
        return map_recording_error(f->destination_invalid ? error(RecordingError::Kind::DestinationInvalid)
                                                          : error(RecordingError::Kind::WorkerFailed, f->text));
    auto writer = std::move(std::get<std::unique_ptr<RecordingWriter>>(started));

    // 14-15.
    auto recording = std::make_shared<app::ActiveRecording>();
    recording->session_id = request.session_id;
    recording->destination = writer->final_path();
    recording->partial_path = writer->partial_path();
    recording->started_at_unix_ms = start_ns / 1000000;
    recording->shared = std::make_shared<RecordingShared>();
    recording->live_slot = state.live;
    recording->queue = std::make_shared<RecorderQueue>();
    if (auto e = attach_recorder(live_slot, request.session_id, recording->queue)) {
        live::close_recorder_queue(*recording->queue);
        return map_recording_error(error(RecordingError::Kind::WorkerFailed, e->text()));
    }

    // 16.
    auto job = std::make_shared<WriterJob>(WriterJob{std::move(writer), recording->shared, recording->queue,
                                                     state.live, request.session_id, hooks.before_frame_set});
    try {
        recording->writer_thread.emplace([job] {
            pthread_setname_np(pthread_self(), "orx-mcap-writer");
            try {
                recording_writer_loop(*job);
            } catch (...) {
                job->shared->panicked.store(true);
            }
            job->shared->ended.store(true);
        });
    } catch (const std::system_error& e) {
        detach_recorder(live_slot, request.session_id, recording->queue);
        return map_recording_error(error(RecordingError::Kind::WorkerFailed, e.what()));
    }

    // 17-18.
    RecordingStatus status = status_snapshot(*recording, true);
    status.written_frame_sets = 0;
    status.dropped_frame_sets = 0;
    status.error = std::nullopt;
    **slot = std::move(recording);
    return status;
}

std::variant<std::optional<RecordingStatus>, RecordingError> stop_recording_for_session(app::NativeState& state,
                                                                                        std::string_view session_id) {
    auto slot = state.recording.lock_unless_poisoned();
    if (!slot) return error(RecordingError::Kind::StateFailed);
    std::shared_ptr<app::ActiveRecording> recording = std::move(**slot);
    if (!recording) return std::optional<RecordingStatus>{};
    if (recording->session_id != session_id) {
        **slot = std::move(recording);
        return error(RecordingError::Kind::SessionReplaced);
    }
    recording->shared->stop.store(true);
    // The recording ends at the stop: nothing captured after it is queued, even while the writer is
    // still busy with an earlier frame set.
    if (recording->queue && recording->live_slot) detach_recorder(*recording->live_slot, recording->session_id, recording->queue);
    if (recording->writer_thread && recording->writer_thread->joinable()) recording->writer_thread->join();
    if (recording->shared->panicked.load()) return error(RecordingError::Kind::WorkerFailed, "recording thread panicked");
    return std::optional<RecordingStatus>(status_snapshot(*recording, false));
}

}  // namespace orx::recording

namespace orx::app {

ActiveRecording::~ActiveRecording() {
    if (!writer_thread || !writer_thread->joinable()) return;
    if (shared) shared->stop.store(true);
    if (queue) live::close_recorder_queue(*queue);
    writer_thread->join();
}

}  // namespace orx::app

namespace orx::recording {

std::variant<std::optional<RecordingStatus>, RecordingError> stop_active_recording(app::NativeState& state) {
    std::string id;
    {
        auto slot = state.recording.lock_unless_poisoned();
        if (!slot) return error(RecordingError::Kind::StateFailed);
        if (!**slot) return std::optional<RecordingStatus>{};
        id = (**slot)->session_id;
    }
    return stop_recording_for_session(state, id);
}

StatusOrError stop_recording(app::NativeState& state, std::string_view session_id) {
    auto lifecycle = state.live->lifecycle.lock_unless_poisoned();
    if (!lifecycle) return app::map_live_session_error(live::live_error(live::LiveErrorKind::StateLockFailed));
    auto result = stop_recording_for_session(state, session_id);
    if (auto* e = std::get_if<RecordingError>(&result)) return map_recording_error(*e);
    return std::get<std::optional<RecordingStatus>>(result);
}

StatusOrError get_recording_status(app::NativeState& state, std::string_view session_id) {
    auto slot = state.recording.lock_unless_poisoned();
    if (!slot) return map_recording_error(error(RecordingError::Kind::StateFailed));
    if (!**slot) return std::optional<RecordingStatus>{};
    if ((**slot)->session_id != session_id) return map_recording_error(error(RecordingError::Kind::SessionReplaced));
    if ((**slot)->shared->ended.load()) {
        std::shared_ptr<app::ActiveRecording> recording = std::move(**slot);
        if (recording->writer_thread && recording->writer_thread->joinable()) recording->writer_thread->join();
        if (recording->shared->panicked.load())
            return map_recording_error(error(RecordingError::Kind::WorkerFailed, "recording thread panicked"));
        return std::optional<RecordingStatus>(status_snapshot(*recording, false));
    }
    return std::optional<RecordingStatus>(status_snapshot(*(**slot), true));
}

std::function<std::optional<app::CommandError>(std::string_view)> recording_stop_hook(app::NativeState& state) {
    return [&state](std::string_view session_id) -> std::optional<app::CommandError> {
        auto result = stop_recording_for_session(state, session_id);
        if (auto* e = std::get_if<RecordingError>(&result)) return map_recording_error(*e);
        return std::nullopt;
    };
}

std::function<std::optional<app::CommandError>()> active_recording_stop_hook(app::NativeState& state) {
    return [&state]() -> std::optional<app::CommandError> {
        auto result = stop_active_recording(state);
        if (auto* e = std::get_if<RecordingError>(&result)) return map_recording_error(*e);
        return std::nullopt;
    };
}

}  // namespace orx::recording
