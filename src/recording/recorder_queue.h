// The recorder's subscription to a live session: a bounded queue of shared frame sets that the
// acquisition thread fills (never waiting for the writer; the oldest entry goes first when full) and
// the writer thread drains, asleep on the queue while it is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "live_session/frame_sink.h"

namespace orx::recording {

struct RecorderQueueState {
  std::deque<live_session::SharedFrameSet> frame_sets;
  bool closed = false;
  bool writer_waiting = false;  // the writer is asleep in wait_pop
  uint64_t dropped = 0;
  uint64_t accepted = 0;  // frame sets taken in while open (written + dropped + still queued)
  // Set when the session's capture failed (a removed camera): no frame set will come any more, and
  // the recording ends with this text once it has written what is queued.
  std::optional<std::string> capture_failure;
};

class RecorderQueue : public live_session::FrameSink {
 public:
  static constexpr std::size_t kCapacity = 32;

  void on_frame_set(const live_session::SharedFrameSet& frame_set) override { push(frame_set); }
  void on_capture_failed(const std::string& failure) override { fail(failure); }

  // Adds a frame set unless the queue is closed; a full queue drops its oldest entry.
  void push(live_session::SharedFrameSet frame_set);
  // The oldest frame set, or null when none is queued.
  live_session::SharedFrameSet pop();
  // The oldest frame set, once there is one; null once the queue is closed with nothing left in it.
  // Every change that can end the wait (a push, a close, a failure) is made and announced under the
  // queue's lock, so a writer that looked and found nothing cannot miss it on its way to sleep.
  live_session::SharedFrameSet wait_pop();
  // Nothing is added any more; what is queued stays to be drained.
  void close();
  // Closes the queue because the capture feeding it failed with `failure`; the first failure stays.
  void fail(std::string failure);
  // The capture failure of a queue with nothing left in it; none while frame sets are queued.
  std::optional<std::string> drained_capture_failure();
  uint64_t dropped();

  base::Guarded<RecorderQueueState> state;

 private:
  std::condition_variable_any changed_;  // over the guard of `state`
};

}  // namespace orx::recording
