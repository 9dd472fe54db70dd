// The strict live session: the slot that holds at most one running session, the session record
// shared by every live reader, the attachments of the recorder and the accuracy probe, and the
// acquisition thread "orx-strict-frameset" that fills it from a frame source.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <pthread.h>
#include <variant>
#include <vector>

#include "depth_render.h"
#include "core/native_state.hpp"
#include "base/guarded.hpp"
#include "live_error.h"
#include "live_frames.h"
#include "live_stream_store.h"

#include "orx.h"

namespace orx::live {

// ---- records filled by the acquisition thread ----------------------------------------------

struct PipelineCounters {
    uint64_t emitted_frame_sets = 0;
    uint64_t rejected_metadata = 0;
    uint64_t rejected_repeated = 0;
    uint64_t rejected_duplicate = 0;
    uint64_t dropped_overflow = 0;
    uint64_t dropped_incomplete = 0;
};

struct LiveSessionStatistics {
    std::optional<PipelineCounters> pipeline;  // none before the first refresh
    std::optional<std::string> worker_error;
    uint64_t consumer_replaced = 0;
    uint64_t worker_rounds = 0;
    uint64_t worker_frames = 0;
};

struct LatestFrameSetSlot {
    std::optional<LiveFrameSet> frame_set;
    bool polled = false;
};

// The recorder's bounded queue: the thread never waits for the writer, the oldest entry goes first.
struct RecorderQueueState {
    std::deque<LiveFrameSet> frame_sets;
    bool closed = false;
    uint64_t dropped = 0;
    uint64_t accepted = 0;  // frame sets taken in while open (written + dropped + still queued)
    // Set when the session's capture failed (a removed camera): no frame set will come any more, and
    // the recording ends with this text once it has written what is queued.
    std::optional<std::string> capture_failure;
};
struct RecorderQueue {
    static constexpr std::size_t kCapacity = 32;
    base::Guarded<RecorderQueueState> state;
};
void enqueue_recording_frame_set(RecorderQueue& queue, LiveFrameSet frame_set);
void close_recorder_queue(RecorderQueue& queue);
// Closes the queue because the capture feeding it failed with `failure`.
void fail_recorder_queue(RecorderQueue& queue, std::string failure);
// The capture failure of a queue with nothing left in it; none while frame sets are queued.
std::optional<std::string> drained_capture_failure(RecorderQueue& queue);

// One accuracy probe's request for ROI copies of the next depth frames.
struct RoiSample {
    std::vector<uint8_t> bytes;  // width x height little-endian depths, rows top to bottom
    uint64_t sync_id = 0;
};
struct AccuracySampler {
    base::Guarded<std::optional<std::string>> first_error;
    uint32_t left = 0, top = 0, width = 0, height = 0;
    base::Guarded<std::deque<RoiSample>> samples;
    std::atomic<uint64_t> frames_seen{0};
    std::atomic<uint64_t> repeated_frames{0};
    std::atomic<bool> finished{false};
    static constexpr std::size_t kMaxSamples = 64;
};
struct AccuracyProgress {
    std::atomic<uint32_t> frames_used{0};
    uint32_t frames_requested = 0;
};
struct AccuracyAttachment {
    std::shared_ptr<AccuracySampler> sampler;
    std::shared_ptr<AccuracyProgress> progress;
};

// ROI copy of one Depth16 frame into the sampler (repeat and geometry rules included).
void sample_accuracy_frame(AccuracySampler& sampler, const StreamFrameData& frame);

// ---- the frame source the thread drains ----------------------------------------------------

enum class WaitOutcome { Item, Timeout, Failed };

// A frame set as the source hands it over: its id and its members with their sync records.
struct SourceFrameSet {
    uint64_t frame_set_id = 0;
    std::vector<StreamFrameData> members;  // primary, left infrared, right infrared
};

// What the acquisition thread needs of a strict pipeline. The library implementation turns the
// handles into records; the thread validates them. Called only from the acquisition thread.
class AcquisitionSource {
public:
    virtual ~AcquisitionSource() = default;
    virtual WaitOutcome next_frame(uint32_t timeout_ms, StreamFrameData& out, std::string& error) = 0;
    virtual WaitOutcome next_frame_set(SourceFrameSet& out, std::string& error) = 0;
    virtual bool read_statistics(PipelineCounters& out) = 0;
    // Stops and destroys the pipeline; called once, when the thread ends.
    virtual void stop_and_destroy() = 0;
};

// Checks one member's role, geometry and payload; the text on failure.
std::optional<std::string> validate_frame_set_member(uint32_t profile_stream_kind, uint32_t format, uint32_t width,
                                                     uint32_t height, uint32_t stride, const std::vector<uint8_t>& payload,
                                                     uint32_t expected_stream_id);

// ---- session and slot ----------------------------------------------------------------------

struct DepthIntrinsics {
    bool present = false;
    uint32_t width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
};

// The point-cloud builder's cached filter; whoever creates it supplies its destroy function.
struct PointCloudFilterCache {
    std::shared_ptr<orx_point_cloud_filter> filter;
    uint32_t decimation = 0;
};

struct AcquisitionThread {
    std::optional<pthread_t> thread;  // started with its own stack size, so not a std::thread
    std::shared_ptr<std::atomic<bool>> panicked;
};

// The running session as the command layer's slot holds it.
struct LiveSession : app::LiveSession {
    explicit LiveSession(uint64_t id) : app::LiveSession(id) {}

    std::string serial;
    std::string device_serial() const override { return serial; }
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<base::Guarded<LatestFrameSetSlot>> latest_frame_set;
    std::shared_ptr<base::Guarded<LiveStreamStore>> stream_store;
    std::shared_ptr<base::Guarded<std::shared_ptr<RecorderQueue>>> recorder;
    std::shared_ptr<base::Guarded<std::optional<AccuracyAttachment>>> accuracy_probe;
    std::shared_ptr<base::Guarded<LiveSessionStatistics>> statistics;
    base::Guarded<PointCloudFilterCache> point_cloud_filter;
    base::Guarded<DepthRenderState> depth_render_workspace;
    base::Guarded<AcquisitionThread> acquisition_thread;
    DepthIntrinsics depth_intrinsics;
    uint32_t primary_stream_id = 0;  // depth, or the pseudo-colour stream

    std::string id_text() const { return std::to_string(id()); }
};

using LiveSessionSlot = app::LiveSessionSlot;

// The validated selection handed from the start sequence to the thread.
struct StrictSessionSelection {
    std::string serial;
    uint64_t primary_profile_index = 0;
    uint64_t left_profile_index = 0;
    uint64_t right_profile_index = 0;
    DepthIntrinsics depth_intrinsics;
    uint32_t primary_stream_id = 0;
};

template <class T>
using LiveResult = std::variant<T, LiveSessionError>;

// Looks the current session up by its id text (compared byte for byte, never parsed).
LiveResult<std::shared_ptr<LiveSession>> live_session_for_id(LiveSessionSlot& slot, std::string_view session_id);

// Checks the selection again, stops the current session, takes the next id, starts the thread and
// publishes the session. Owns `source`: on every failure it is stopped and destroyed.
LiveResult<std::string> spawn_acquisition_thread(LiveSessionSlot& slot, const StrictSessionSelection& selection,
                                                 std::unique_ptr<AcquisitionSource> source);

// Closes the recorder attachment, raises the stop flag and joins the thread.
std::optional<LiveSessionError> stop_live_session_worker(LiveSession& session);
// Takes the current session out of the slot and stops it; nothing to do is a success.
std::optional<LiveSessionError> stop_current_live_session(LiveSessionSlot& slot);

// The thread body; exposed for tests that drive it on their own thread.
struct AcquisitionShared {
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<base::Guarded<LatestFrameSetSlot>> latest_frame_set;
    std::shared_ptr<base::Guarded<LiveStreamStore>> stream_store;
    std::shared_ptr<base::Guarded<std::shared_ptr<RecorderQueue>>> recorder;
    std::shared_ptr<base::Guarded<std::optional<AccuracyAttachment>>> accuracy_probe;
    std::shared_ptr<base::Guarded<LiveSessionStatistics>> statistics;
};
void acquisition_loop(AcquisitionSource& source, uint32_t primary_stream_id, const AcquisitionShared& shared);

}  // namespace orx::live
