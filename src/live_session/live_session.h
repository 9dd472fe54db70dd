// The strict live session: the slot that holds at most one running session, the session record
// shared by every live reader, and the acquisition thread "orx-strict-frameset" that fills it from a
// frame source and hands every frame to the session's subscribers (see frame_sink.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <pthread.h>
#include <string_view>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "core/native_state.h"
#include "live_session/change_signal.h"
#include "live_session/frame_sink.h"
#include "live_session/live_error.h"
#include "live_session/live_frames.h"
#include "live_session/live_stream_store.h"
#include "live_session/live_trace.h"

#include "orx.h"

namespace orx::live_session {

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

// The newest complete frame set, as the front end's polls and the readers by id see it.
struct LatestFrameSetSlot {
  SharedFrameSet frame_set;  // null before the first
  bool polled = false;
};

// ---- the frame source the thread drains ----------------------------------------------------

enum class WaitOutcome { Item, Timeout, Failed };

// What the acquisition thread needs of a strict pipeline. The library implementation turns the
// handles into records; the thread validates them. Called only from the acquisition thread.
class AcquisitionSource {
 public:
  virtual ~AcquisitionSource() = default;
  virtual WaitOutcome next_frame(uint32_t timeout_ms, StreamFrameData& out, std::string& error) = 0;
  virtual WaitOutcome next_frame_set(LiveFrameSet& out, std::string& error) = 0;
  virtual bool read_statistics(PipelineCounters& out) = 0;
  // Stops and destroys the pipeline; called once, when the thread ends.
  virtual void stop_and_destroy() = 0;
};

// Checks one member's role, geometry and payload; the text on failure.
std::optional<std::string> validate_frame_set_member(uint32_t profile_stream_kind, uint32_t format, uint32_t width,
                                                     uint32_t height, uint32_t stride,
                                                     const std::vector<uint8_t>& payload, uint32_t expected_stream_id);

// ---- session and slot ----------------------------------------------------------------------

struct DepthIntrinsics {
  bool present = false;
  uint32_t width = 0, height = 0;
  float fx = 0, fy = 0, cx = 0, cy = 0;
};

struct AcquisitionThread {
  std::optional<pthread_t> thread;  // started with its own stack size, so not a std::thread
  std::shared_ptr<std::atomic<bool>> panicked;
};

// The running session as the command layer's slot holds it.
struct LiveSession : core::LiveSession {
  explicit LiveSession(uint64_t id) : core::LiveSession(id) {}

  std::string serial;
  std::string device_serial() const override { return serial; }
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<base::Guarded<LatestFrameSetSlot>> latest_frame_set;
  std::shared_ptr<base::Guarded<LiveStreamStore>> stream_store;
  std::shared_ptr<base::Guarded<LiveSessionStatistics>> statistics;
  std::shared_ptr<FrameSinks> sinks = std::make_shared<FrameSinks>();
  std::shared_ptr<ChangeSignal> changes = std::make_shared<ChangeSignal>();
  base::Guarded<AcquisitionThread> acquisition_thread;
  DepthIntrinsics depth_intrinsics;
  uint32_t primary_stream_id = 0;  // depth, or the pseudo-colour stream
  LiveTrace trace;                 // the "[live] ..." line of this session's counters

  std::string id_text() const { return std::to_string(id()); }
  // Hands every frame set and frame from now on to `sink`, with Seed::Latest the newest frame set
  // first; see frame_sink.h for the rules.
  Subscription subscribe(std::shared_ptr<FrameSink> sink, Seed seed = Seed::None) {
    return sinks->subscribe(std::move(sink), seed);
  }
  // The latest complete frame set, shared (null before the first); `polled` is neither read nor changed.
  LiveResult<SharedFrameSet> latest() const;
  // The latest frame set when its id text is `frame_set_id` (texts compared, never parsed), or
  // FrameSetReplaced.
  LiveResult<SharedFrameSet> frame_set(std::string_view frame_set_id) const;
  // The latest frame set when its id is `frame_set_id` or newer (the id text in canonical decimal form), or
  // FrameSetReplaced.
  LiveResult<SharedFrameSet> frame_set_or_newer(std::string_view frame_set_id) const;
};

using LiveSessionSlot = core::LiveSessionSlot;

// The validated selection handed from the start sequence to the thread.
struct StrictSessionSelection {
  std::string serial;
  uint64_t primary_profile_index = 0;
  uint64_t left_profile_index = 0;
  uint64_t right_profile_index = 0;
  DepthIntrinsics depth_intrinsics;
  uint32_t primary_stream_id = 0;
};

// Looks the current session up by its id text (compared byte for byte, never parsed).
LiveResult<std::shared_ptr<LiveSession>> live_session_for_id(LiveSessionSlot& slot, std::string_view session_id);

// For a command that holds a session it looked up and then waits or blocks: none while the slot still
// holds `session`, otherwise the error a lookup of its id would answer now. Ids are never reused, so
// another session in the slot answers Replaced, an empty slot NotActive.
std::optional<LiveSessionError> still_current(LiveSessionSlot& slot, const LiveSession& session);

// Checks the selection again, stops the current session, takes the next id, starts the thread and
// publishes the session. Owns `source`: on every failure it is stopped and destroyed.
LiveResult<std::string> spawn_acquisition_thread(LiveSessionSlot& slot, const StrictSessionSelection& selection,
                                                 std::unique_ptr<AcquisitionSource> source);

// Raises the stop flag and joins the thread.
std::optional<LiveSessionError> stop_live_session_worker(LiveSession& session);
// Takes the current session out of the slot and stops it; nothing to do is a success.
std::optional<LiveSessionError> stop_current_live_session(LiveSessionSlot& slot);

// The thread body; exposed for tests that drive it on their own thread.
struct AcquisitionShared {
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<base::Guarded<LatestFrameSetSlot>> latest_frame_set;
  std::shared_ptr<base::Guarded<LiveStreamStore>> stream_store;
  std::shared_ptr<base::Guarded<LiveSessionStatistics>> statistics;
  std::shared_ptr<FrameSinks> sinks;
  std::shared_ptr<ChangeSignal> changes = std::make_shared<ChangeSignal>();
};
void acquisition_loop(AcquisitionSource& source, uint32_t primary_stream_id, const AcquisitionShared& shared);

}  // namespace orx::live_session