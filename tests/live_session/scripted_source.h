// A frame source for the acquisition thread that the test feeds by hand, with named faults.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "live_session/live_session.h"

namespace orx::live_session::testing {

// An AcquisitionSource whose frames, frame sets, failure text and counters all come from a Shared
// block that the test also holds; every override takes the block's mutex, so a test must take the
// same mutex whenever it edits the queues.
class ScriptedSource : public AcquisitionSource {
 public:
  // State shared by the test and the source, held through shared_ptr so it outlives the source
  // that the acquisition thread owns and destroys.
  struct Shared {
    std::mutex mutex;
    // Notified by the test after it pushes; only next_frame waits on it, next_frame_set does not.
    std::condition_variable changed;
    std::deque<StreamFrameData> frames;
    std::deque<LiveFrameSet> frame_sets;
    std::string frame_failure;  // non-empty: the next frame wait fails with it (a stalled_or_unplugged stream)
    PipelineCounters counters;
    // Counts read_statistics calls, so a test can tell that the thread has polled the counters.
    int statistics_reads = 0;
    std::atomic<bool> destroyed{false};
    // Incremented by every stop_and_destroy call, so a test can tell one call from several.
    std::atomic<int> destroy_calls{0};
  };

  explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Waits up to timeout_ms for a queued frame or a failure text. A failure wins over queued frames
  // and is never cleared here, so every later wait fails with the same text. Frames come out in
  // the order they were pushed.
  WaitOutcome next_frame(uint32_t timeout_ms, StreamFrameData& out, std::string& error) override {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return !shared_->frames.empty() || !shared_->frame_failure.empty(); });
    if (!shared_->frame_failure.empty()) {
      error = shared_->frame_failure;
      return WaitOutcome::Failed;
    }
    // The wait ran out with nothing queued; the predicate is checked again at the time-out, so a
    // frame pushed without a notify is still taken here.
    if (shared_->frames.empty()) return WaitOutcome::Timeout;
    out = std::move(shared_->frames.front());
    shared_->frames.pop_front();
    return WaitOutcome::Item;
  }
  // Never blocks and never sets the error text: an empty queue answers Timeout at once, so pushing
  // a frame set needs no notify.
  WaitOutcome next_frame_set(LiveFrameSet& out, std::string&) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->frame_sets.empty()) return WaitOutcome::Timeout;
    out = std::move(shared_->frame_sets.front());
    shared_->frame_sets.pop_front();
    return WaitOutcome::Item;
  }
  // Always succeeds and hands back a copy of the counters as they are at the call.
  bool read_statistics(PipelineCounters& out) override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->statistics_reads;
    out = shared_->counters;
    return true;
  }
  // Only records the call; the test reads both fields after the session stops.
  void stop_and_destroy() override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->destroyed = true;
    ++shared_->destroy_calls;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Five bytes with the tag in the middle, so each stream's payload is told apart by its tag byte.
inline std::vector<uint8_t> jpeg_bytes(uint8_t tag) {
  return {0xFF, 0xD8, tag, 0xFF, 0xD9};
}

// Two bytes per pixel, low byte first, every pixel the same value: the default 4 x 2 frame of 1000
// gives 16 bytes of pairs 0xE8, 0x03. The timestamp is 1000 x sync_id, so sync 21 gives 21000.
inline StreamFrameData depth_frame(uint64_t sync_id, uint32_t w = 4, uint32_t h = 2, uint16_t value = 1000) {
  StreamFrameData f;
  f.stream_id = 1;
  f.format_id = 1;
  f.width = w;
  f.height = h;
  f.stride_bytes = 2 * w;
  f.sync_id = sync_id;
  f.sync_flags = kSyncFlagValid;
  f.device_timestamp_us = 1000 * sync_id;
  f.native_sequence = static_cast<uint32_t>(sync_id);
  f.bytes.resize(std::size_t{2} * w * h);
  for (std::size_t i = 0; i < f.bytes.size(); i += 2) {
    f.bytes[i] = static_cast<uint8_t>(value);
    f.bytes[i + 1] = static_cast<uint8_t>(value >> 8);
  }
  return f;
}

// Claims 640 x 480 but carries only the five tag bytes; stride is left unset. Adding the stream id
// to the timestamp gives each member of one set its own value, e.g. stream 2 at sync 5 gives 5002.
inline StreamFrameData ir_frame(uint32_t stream, uint64_t sync_id) {
  StreamFrameData f;
  f.stream_id = stream;
  f.format_id = 2;
  f.width = 640;
  f.height = 480;
  f.sync_id = sync_id;
  f.sync_flags = kSyncFlagValid;
  f.device_timestamp_us = 1000 * sync_id + stream;
  f.bytes = jpeg_bytes(static_cast<uint8_t>(stream));
  return f;
}

// Intrinsics of the 4x2 depth frames above, for sessions whose depth becomes points.
inline DepthIntrinsics depth_intrinsics_4x2() {
  return {true, 4, 2, 100.0f, 100.0f, 1.5f, 0.5f};
}

// What a scripted session is started with: depth as the primary stream, profiles 0 to 2.
inline StrictSessionSelection depth_selection(DepthIntrinsics intrinsics = {}) {
  // Primary stream 1 matches depth_frame's stream_id; the IR frames use streams 2 and 3.
  StrictSessionSelection s;
  s.serial = "ORX0000000000000001";
  s.primary_profile_index = 0;
  s.left_profile_index = 1;
  s.right_profile_index = 2;
  s.primary_stream_id = 1;
  s.depth_intrinsics = intrinsics;
  return s;
}

// The frame set id equals every member's sync id; the depth frame is members[0], followed by IR
// streams 2 and 3.
inline LiveFrameSet depth_frame_set(uint64_t id) {
  return {id, {depth_frame(id), ir_frame(2, id), ir_frame(3, id)}};
}

}  // namespace orx::live_session::testing
