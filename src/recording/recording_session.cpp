// Recording start, stop and status, the recorder queue's subscription and the writer thread. Lock
// order: the live-session lifecycle lock, then the recorder's slot, then (one at a time) the live slot
// and the session's own locks. The writer thread never takes the recorder's slot, so a stopper may
// join it there.
#include "recording/recording_session.h"

#include "base/text.h"
#include "base/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/capture_files.h"
#include "live_session/live_commands.h"
#include "point_cloud/point_cloud.h"

namespace orx::recording {
namespace {

using live_session::LiveFrameSet;
using live_session::SharedFrameSet;
using Clock = std::chrono::system_clock;

// Ends the error of a recording whose failed write was cut back to its last whole chunk and published:
// the wind-down at exit tells such a failure from a recording its capture ended.
constexpr std::string_view kCutFileSavedAt = "; what was recorded up to it is saved at ";

uint64_t unix_time_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

RecordingError error(RecordingError::Kind kind, std::string detail = {}) {
  return {kind, std::move(detail)};
}

void store_error(RecordingShared& shared, const std::string& text) {
  if (auto slot = shared.last_error.lock_unless_poisoned()) **slot = text;
}

RecordingStatus status_snapshot(const ActiveRecording& r, bool active) {
  RecordingStatus s;
  s.session_id = r.session_id;
  s.destination = r.destination;
  s.partial_path = r.partial_path;
  s.started_at_unix_ms = r.started_at_unix_ms;
  s.active = active;
  s.written_frame_sets = r.shared->written.load();
  s.dropped_frame_sets = std::max(r.queue ? r.queue->dropped() : 0, r.shared->final_dropped.load());
  if (auto slot = r.shared->last_error.lock_unless_poisoned()) s.error = **slot;
  return s;
}

// Seeds the queue with the session's latest frame set and subscribes it to the session, which must
// still be the slot's.
live_session::LiveResult<live_session::Subscription> attach_recorder(
    core::LiveSessionSlot& slot, const std::shared_ptr<live_session::LiveSession>& session,
    const std::shared_ptr<RecorderQueue>& queue) {
  if (auto gone = live_session::still_current(slot, *session)) return *gone;
  // A session's latest frame set, once there is one, never goes back to none.
  auto latest = session->latest();
  if (!latest) return latest.error();
  if (!latest.value()) return live_session::live_error(live_session::LiveErrorKind::FrameSetReplaced);
  live_session::Subscription subscription = session->subscribe(queue, live_session::Seed::Latest);
  // A capture that failed before this subscription will not reach the queue on its way out.
  if (auto stats = session->statistics->lock_unless_poisoned(); stats && (*stats)->worker_error)
    queue->fail(*(*stats)->worker_error);
  return subscription;
}

struct WriterJob {
  std::unique_ptr<RecordingWriter> writer;
  std::shared_ptr<RecordingShared> shared;
  std::shared_ptr<RecorderQueue> queue;
  live_session::Subscription subscription;
  std::function<void()> before_frame_set;
};

void recording_writer_loop(WriterJob& job) {
  RecordingShared& shared = *job.shared;
  bool failed = false;
  bool capture_ended = false;  // every frame set the capture delivered is in the file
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
    // Asleep until a frame set comes or the queue is closed: a stop closes it after raising its flag.
    SharedFrameSet set = job.queue->wait_pop();
    if (!set) {
      // The live capture failed and everything it queued is written: the recording ends with
      // its failure, as when a write fails.
      if (auto failure = job.queue->drained_capture_failure()) {
        store_error(shared, "live capture failed: " + *failure);
        failed = true;
        capture_ended = true;
      }
      break;
    }
    write_one(*set);
    if (failed) break;
  }
  // Detached and closed first, so the acquisition thread adds nothing more; what it queued before the
  // stop was captured before the stop and is written before the end event.
  job.subscription.unsubscribe();
  job.queue->close();
  while (!failed) {
    SharedFrameSet set = job.queue->pop();
    if (!set) break;
    write_one(*set);
  }
  shared.final_dropped.store(job.queue->dropped());
  // A capture that failed (the camera unplugged) leaves a whole file: it is published under its final
  // name as a stop would, its end event still saying the session did not end by a stop.
  if (auto e = job.writer->finalize(!failed, unix_time_ns(), capture_ended)) {
    // The failure that ended the recording stays first; what closing the file met follows it.
    std::optional<std::string> first;
    if (auto slot = shared.last_error.lock_unless_poisoned()) first = **slot;
    store_error(shared, failed && first && !e->starts_with(*first) ? *first + "; " + *e : *e);
  }
  // A failed write cut the file back to its last complete chunk: count what the file holds.
  if (failed && job.writer->ending() != recording::McapEnding::Open)
    shared.written.store(std::min(shared.written.load(), job.writer->kept_frame_sets()));
  // The file that a failed write cut back is published all the same: the error says where it went.
  if (failed && !capture_ended && job.writer->published()) {
    std::optional<std::string> text;
    if (auto slot = shared.last_error.lock_unless_poisoned()) text = **slot;
    store_error(shared, text.value_or("recording failed") + std::string(kCutFileSavedAt) + job.writer->final_path());
  }
  job.writer.reset();  // an MCAP writer still open is finished here
}

// The recording's own point-cloud filter (decimation 1), so the live view's cache is not disturbed.
base::Result<DepthPointsIntoFn, std::string> library_depth_points() {
  auto created = point_cloud::new_point_cloud_filter(1);
  if (!created) return base::fail(created.error());
  std::shared_ptr<orx_point_cloud_filter> filter = created.value();
  auto points = std::make_shared<std::vector<float>>();
  return DepthPointsIntoFn([filter, points](const uint16_t* depth, uint32_t width, uint32_t height,
                                            const DepthIntrinsicsRecord& k,
                                            uint8_t* out) -> base::Result<std::size_t, std::string> {
    const uint64_t count = uint64_t{width} * height;
    orx_intrinsics intrinsics{sizeof(orx_intrinsics), ORX_ABI_VERSION, width, height, k.fx, k.fy, k.cx, k.cy};
    points->resize(count * 3);
    if (orx_point_cloud_filter_apply(filter.get(), depth, count, &intrinsics, points->data(), count) != ORX_STATUS_OK)
      return std::string(orx_get_last_error());
    // Every point is stored and only the finite ones are kept: the end never passes the room of
    // the points seen so far.
    uint8_t* end = out;
    for (uint64_t i = 0; i < count; ++i) {
      const float* p = points->data() + 3 * i;
      std::memcpy(end, p, 12);
      end += (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) ? 12 : 0;
    }
    return static_cast<std::size_t>(end - out);
  });
}

// A recording that ended with an error stays the status of its session until the next start, so the
// failure is not lost to a status query that comes a moment late. Called with the recorder's slot held.
void keep_failed(Recorder& recorder, const RecordingStatus& status) {
  if (!status.error) return;
  if (auto kept = recorder.failed.lock_unless_poisoned()) **kept = status;
}

core::CommandError calibration_failed(const std::string& text) {
  return core::command_error_with_message("RECORDING_CALIBRATION_FAILED", core::ErrorSubsystem::Record, text);
}

}  // namespace

std::string RecordingError::text() const {
  switch (kind) {
    case Kind::DestinationInvalid:
      return kDestinationInvalidText;
    case Kind::AlreadyActive:
      return "a recording is already active";
    case Kind::FrameSetUnavailable:
      return "no strict FrameSet is available yet";
    case Kind::SessionReplaced:
      return "recording belongs to a replaced live session";
    case Kind::StateFailed:
      return "recording state lock failed";
    case Kind::WorkerFailed:
      return "recording worker failed: " + detail;
  }
  return {};
}

core::CommandError map_recording_error(const RecordingError& e) {
  static const char* codes[] = {"RECORDING_DESTINATION_INVALID",   "RECORDING_ALREADY_ACTIVE",
                                "RECORDING_FRAME_SET_UNAVAILABLE", "RECORDING_SESSION_REPLACED",
                                "RECORDING_STATE_FAILED",          "RECORDING_WORKER_FAILED"};
  core::CommandError c;
  c.code = codes[static_cast<int>(e.kind)];
  c.subsystem = core::ErrorSubsystem::Record;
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

namespace {

// Each step of a start answers its value or the command error that ends the start.
template <class T>
using Step = RecordingResult<T>;

core::CommandError failed(RecordingError::Kind kind, std::string detail = {}) {
  return map_recording_error(error(kind, std::move(detail)));
}

Step<std::string> recording_destination(const StartRecordingRequest& request) {
  if (request.destination) return *request.destination;
  auto folder = core::default_capture_folder();
  if (!folder) return core::downloads_unavailable_error(folder.error());
  return (folder.value() / (core::capture_file_name("recording") + ".mcap")).string();
}

// The session the recording is for, looked up once: it must be the requested camera's.
Step<std::shared_ptr<live_session::LiveSession>> recorded_session(core::LiveSessionSlot& live_slot,
                                                                  const StartRecordingRequest& request) {
  auto found = live_session::live_session_for_id(live_slot, request.session_id);
  if (!found) return live_session::map_live_session_error(found.error());
  auto& session = found.value();
  if (session->serial != request.serial)
    return live_session::map_live_session_error(live_session::live_error(live_session::LiveErrorKind::Replaced));
  return std::move(session);
}

// The session must stream depth.
Step<DepthIntrinsicsRecord> session_depth_intrinsics(const live_session::LiveSession& session) {
  if (!session.depth_intrinsics.present) {
    // Say why there is no depth geometry instead of speaking of point clouds in general.
    auto e = live_session::map_live_session_error(
        live_session::live_error(live_session::LiveErrorKind::PointCloudUnavailable));
    e.raw = session.primary_stream_id == live_session::kStreamDepth
                ? "recording needs the depth stream's intrinsics, which the camera did not report for this "
                  "session; restart the live session or reconnect the camera"
                : "recording needs a depth session with both infrared streams; a pseudo-colour session cannot "
                  "be recorded";
    return e;
  }
  const auto& d = session.depth_intrinsics;
  return DepthIntrinsicsRecord{d.width, d.height, d.fx, d.fy, d.cx, d.cy};
}

// Blocking: the calibration check reads the camera.
Step<RecordingCalibration> checked_calibration(const RecordingHooks& hooks, const std::string& serial,
                                               const DepthIntrinsicsRecord& intrinsics) {
  try {
    auto checked = hooks.check_calibration(serial, intrinsics);
    if (!checked) return calibration_failed(checked.error());
    return std::move(*checked);
  } catch (const std::exception& e) {
    return calibration_failed(std::string("calibration check failed: ") + e.what());
  }
}

// The frame set the recording starts from, the latest, which must hold depth: its timestamp anchors the
// device clock, and its size is the room the recording needs before it can keep anything. The session
// must still be the slot's.
Step<SharedFrameSet> first_frame_set(core::LiveSessionSlot& live_slot, const live_session::LiveSession& session) {
  if (auto gone = live_session::still_current(live_slot, session))
    return failed(RecordingError::Kind::WorkerFailed, gone->text());
  auto latest = session.latest();
  if (!latest) return failed(RecordingError::Kind::WorkerFailed, latest.error().text());
  SharedFrameSet set = latest.value();
  if (!set) return failed(RecordingError::Kind::FrameSetUnavailable);
  bool has_depth = false;
  for (const auto& m : set->members)
    has_depth |= m.stream_id == live_session::kStreamDepth && m.format_id == live_session::kFormatDepth16;
  if (!has_depth) return failed(RecordingError::Kind::FrameSetUnavailable);
  return set;
}

Step<RecordingWriterConfig> writer_config(const StartRecordingRequest& request, std::string destination,
                                          RecordingCalibration calibration, const live_session::LiveFrameSet& first,
                                          uint64_t start_ns, const RecordingHooks& hooks) {
  if (auto e = parse_device_serial(request.serial)) return failed(RecordingError::Kind::WorkerFailed, *e);
  RecordingWriterConfig config;
  config.destination = std::move(destination);
  config.serial = request.serial;
  config.firmware_version = device_firmware_version(calibration.archive.device_info_text);
  config.calibration_id = calibration.ini_digest;
  config.initial_settings = initial_recording_settings(calibration.ini_digest, calibration.archive.device_info_text);
  config.device_anchor_us = live_session::frame_set_timestamp_us(first);
  config.epoch_anchor_ns = start_ns;
  config.start_time_ns = start_ns;
  config.chunk_size = hooks.chunk_size;
  if (hooks.depth_points) {
    config.depth_points = depth_points_into(hooks.depth_points);
  } else {
    auto points = library_depth_points();
    if (!points) return failed(RecordingError::Kind::WorkerFailed, "recording geometry failed: " + points.error());
    config.depth_points = std::move(points.value());
  }
  config.calibration = std::move(calibration);
  config.first_frame_set_bytes = frame_set_file_bytes(first, config.calibration.has_value());
  return config;
}

// Subscribes the recording's queue to its session and starts "orx-mcap-writer" on the writer.
std::optional<core::CommandError> start_writer_thread(ActiveRecording& recording, core::LiveSessionSlot& live_slot,
                                                      const std::shared_ptr<live_session::LiveSession>& session,
                                                      std::unique_ptr<RecordingWriter> writer,
                                                      const RecordingHooks& hooks) {
  auto attached = attach_recorder(live_slot, session, recording.queue);
  if (!attached) return failed(RecordingError::Kind::WorkerFailed, attached.error().text());
  auto job = std::make_shared<WriterJob>(WriterJob{std::move(writer), recording.shared, recording.queue,
                                                   std::move(attached.value()), hooks.before_frame_set});
  try {
    recording.writer_thread.emplace([job] {
      base::set_current_thread_name("orx-mcap-writer");
      try {
        recording_writer_loop(*job);
      } catch (...) {
        job->shared->panicked.store(true);
      }
      job->shared->ended.store(true);
    });
  } catch (const std::system_error& e) {
    job->subscription.unsubscribe();
    return failed(RecordingError::Kind::WorkerFailed, e.what());
  }
  return std::nullopt;
}

}  // namespace

RecordingResult<RecordingStatus> start_recording(Recorder& recorder, const StartRecordingRequest& request,
                                                 const RecordingHooks& hooks) {
  core::LiveSessionSlot& live_slot = *recorder.live;
  auto destination = recording_destination(request);
  if (!destination) return destination.error();
  // Held to the end: a session start or stop waits until this recording is stored (and then stops it
  // first), so the session cannot be replaced between the subscription and the store, which would
  // leave a recording active on a queue nobody feeds.
  auto lifecycle = live_slot.lifecycle.lock_unless_poisoned();
  if (!lifecycle)
    return live_session::map_live_session_error(live_session::live_error(live_session::LiveErrorKind::StateLockFailed));
  // The session is looked up once and held. The lifecycle lock keeps the commands from stopping or
  // replacing it, but the shutdown's stop does not take that lock, and the calibration check below
  // reads the camera for a while: so the steps after it ask whether the slot still holds this session,
  // and a start that lost it fails as it always has, with the error a lookup answers.
  auto found = recorded_session(live_slot, request);
  if (!found) return found.error();
  const auto& session = found.value();
  auto intrinsics = session_depth_intrinsics(*session);
  if (!intrinsics) return intrinsics.error();
  auto calibration = checked_calibration(hooks, request.serial, intrinsics.value());
  if (!calibration) return calibration.error();

  // The recorder's slot stays locked until the recording is stored in it.
  auto slot = recorder.active.lock_unless_poisoned();
  if (!slot) return failed(RecordingError::Kind::StateFailed);
  if (**slot) return failed(RecordingError::Kind::AlreadyActive);
  // A new start ends what the status kept of the last failure, whatever the start answers.
  if (auto kept = recorder.failed.lock_unless_poisoned()) **kept = std::nullopt;

  auto first = first_frame_set(live_slot, *session);
  if (!first) return first.error();
  const uint64_t start_ns = unix_time_ns();
  auto config = writer_config(request, std::move(destination.value()), std::move(calibration.value()), *first.value(),
                              start_ns, hooks);
  if (!config) return config.error();
  auto started = RecordingWriter::start(std::move(config.value()));
  if (!started)
    return started.error().destination_invalid ? failed(RecordingError::Kind::DestinationInvalid)
                                               : failed(RecordingError::Kind::WorkerFailed, started.error().text);
  auto writer = std::move(started.value());

  auto recording = std::make_shared<ActiveRecording>();
  recording->session_id = request.session_id;
  recording->destination = writer->final_path();
  recording->partial_path = writer->partial_path();
  recording->started_at_unix_ms = start_ns / 1000000;
  recording->shared = std::make_shared<RecordingShared>();
  recording->queue = std::make_shared<RecorderQueue>();
  if (auto e = start_writer_thread(*recording, live_slot, session, std::move(writer), hooks)) return *e;

  RecordingStatus status = status_snapshot(*recording, true);
  status.written_frame_sets = 0;
  status.dropped_frame_sets = 0;
  status.error = std::nullopt;
  **slot = std::move(recording);
  return status;
}

StopResult stop_recording_for_session(Recorder& recorder, std::string_view session_id) {
  auto slot = recorder.active.lock_unless_poisoned();
  if (!slot) return error(RecordingError::Kind::StateFailed);
  std::shared_ptr<ActiveRecording> recording = std::move(**slot);
  if (!recording) return std::optional<RecordingStatus>{};
  if (recording->session_id != session_id) {
    **slot = std::move(recording);
    return error(RecordingError::Kind::SessionReplaced);
  }
  recording->shared->stop.store(true);
  // The recording ends at the stop: nothing captured after it is queued, even while the writer is
  // still busy with an earlier frame set.
  if (recording->queue) recording->queue->close();
  if (recording->writer_thread && recording->writer_thread->joinable()) recording->writer_thread->join();
  if (recording->shared->panicked.load()) return error(RecordingError::Kind::WorkerFailed, "recording thread panicked");
  RecordingStatus status = status_snapshot(*recording, false);
  keep_failed(recorder, status);
  return std::optional<RecordingStatus>(std::move(status));
}

ActiveRecording::~ActiveRecording() {
  if (!writer_thread || !writer_thread->joinable()) return;
  if (shared) shared->stop.store(true);
  if (queue) queue->close();
  writer_thread->join();
}

StopResult stop_active_recording(Recorder& recorder) {
  std::string id;
  {
    auto slot = recorder.active.lock_unless_poisoned();
    if (!slot) return error(RecordingError::Kind::StateFailed);
    if (!**slot) return std::optional<RecordingStatus>{};
    id = (**slot)->session_id;
  }
  return stop_recording_for_session(recorder, id);
}

StatusOrError stop_recording(Recorder& recorder, std::string_view session_id) {
  auto lifecycle = recorder.live->lifecycle.lock_unless_poisoned();
  if (!lifecycle)
    return live_session::map_live_session_error(live_session::live_error(live_session::LiveErrorKind::StateLockFailed));
  auto result = stop_recording_for_session(recorder, session_id);
  if (!result) return map_recording_error(result.error());
  return result.value();
}

StatusOrError get_recording_status(Recorder& recorder, std::string_view session_id) {
  auto slot = recorder.active.lock_unless_poisoned();
  if (!slot) return map_recording_error(error(RecordingError::Kind::StateFailed));
  if (!**slot) {
    auto failed = recorder.failed.lock_unless_poisoned();
    if (!failed) return map_recording_error(error(RecordingError::Kind::StateFailed));
    if (**failed && (**failed)->session_id == session_id) return **failed;
    return std::optional<RecordingStatus>{};
  }
  if ((**slot)->session_id != session_id) return map_recording_error(error(RecordingError::Kind::SessionReplaced));
  if ((**slot)->shared->ended.load()) {
    std::shared_ptr<ActiveRecording> recording = std::move(**slot);
    if (recording->writer_thread && recording->writer_thread->joinable()) recording->writer_thread->join();
    if (recording->shared->panicked.load())
      return map_recording_error(error(RecordingError::Kind::WorkerFailed, "recording thread panicked"));
    RecordingStatus status = status_snapshot(*recording, false);
    keep_failed(recorder, status);
    return std::optional<RecordingStatus>(std::move(status));
  }
  return std::optional<RecordingStatus>(status_snapshot(*(**slot), true));
}

std::optional<core::CommandError> stop_recording_in_order(Recorder& recorder,
                                                          std::optional<std::string_view> session_id) {
  auto result = session_id ? stop_recording_for_session(recorder, *session_id) : stop_active_recording(recorder);
  if (!result) return map_recording_error(result.error());
  return std::nullopt;  // the finalised recording's status is not needed here
}

std::optional<core::CommandError> finish_recording_in_order(Recorder& recorder) {
  auto result = stop_active_recording(recorder);
  if (!result) return map_recording_error(result.error());
  const auto& status = result.value();
  // A recording ended by its capture is published all the same and ended as it should. One whose write
  // failed did not: it is said whether its file kept the partial name or was cut back and published.
  if (!status || !status->error) return std::nullopt;
  std::error_code ec;
  if (std::filesystem::exists(status->partial_path, ec))
    return map_recording_error(error(RecordingError::Kind::WorkerFailed,
                                     *status->error + " (the file stays at " + status->partial_path + ")"));
  if (status->error->find(kCutFileSavedAt) != std::string::npos)
    return map_recording_error(error(RecordingError::Kind::WorkerFailed, *status->error));
  return std::nullopt;
}

}  // namespace orx::recording