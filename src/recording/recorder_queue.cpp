// The recorder's queue; see recorder_queue.h.
#include "recording/recorder_queue.h"

#include <utility>

namespace orx::recording {
namespace {

// The queue's guard as condition_variable_any takes a lock: given up for each sleep and taken again
// before the wait looks at the queue. A poisoned queue is left alone and ends the wait.
class HeldQueue {
 public:
  // The constructor takes the lock at once, so get() can be checked before the first wait.
  explicit HeldQueue(base::Guarded<RecorderQueueState>& guarded) : guarded_(guarded) { lock(); }
  void lock() {
    // On a poisoned guard held_ stays empty: get() then returns null and the wait predicate ends
    // the wait instead of touching the state.
    if (auto held = guarded_.lock_unless_poisoned()) held_.emplace(std::move(*held));
  }
  void unlock() { held_.reset(); }
  RecorderQueueState* get() { return held_ ? &**held_ : nullptr; }

 private:
  base::Guarded<RecorderQueueState>& guarded_;
  std::optional<base::Guarded<RecorderQueueState>::Guard> held_;
};

live_session::SharedFrameSet take_oldest(RecorderQueueState& s) {
  if (s.frame_sets.empty()) return nullptr;
  live_session::SharedFrameSet set = std::move(s.frame_sets.front());
  s.frame_sets.pop_front();
  return set;
}

}  // namespace

void RecorderQueue::push(live_session::SharedFrameSet frame_set) {
  auto held = state.lock_unless_poisoned();
  if (!held || (*held)->closed) return;
  // At 32 queued sets the oldest is dropped, so push never blocks the acquisition thread; accepted
  // still counts the new set, keeping accepted equal to written plus dropped plus queued.
  if ((*held)->frame_sets.size() >= kCapacity) {
    (*held)->frame_sets.pop_front();
    ++(*held)->dropped;
  }
  (*held)->frame_sets.push_back(std::move(frame_set));
  ++(*held)->accepted;
  changed_.notify_all();
}

live_session::SharedFrameSet RecorderQueue::pop() {
  auto held = state.lock_unless_poisoned();
  return held ? take_oldest(**held) : nullptr;
}

live_session::SharedFrameSet RecorderQueue::wait_pop() {
  HeldQueue held(state);
  if (!held.get()) return nullptr;
  // writer_waiting stays true from here until the wait ends with the queue held again.
  held.get()->writer_waiting = true;
  changed_.wait(held, [&] {
    RecorderQueueState* s = held.get();
    return !s || !s->frame_sets.empty() || s->closed;
  });
  RecorderQueueState* s = held.get();
  // The wait can end because the guard was poisoned when it was taken again; then nothing is
  // taken.
  if (!s) return nullptr;
  s->writer_waiting = false;
  // This point is also reached after a close with an empty queue, where take_oldest returns null
  // and the writer sees the end of the stream.
  return take_oldest(*s);
}

void RecorderQueue::close() {
  if (auto held = state.lock_unless_poisoned()) {
    (*held)->closed = true;
    changed_.notify_all();
  }
}

void RecorderQueue::fail(std::string failure) {
  if (auto held = state.lock_unless_poisoned()) {
    (*held)->closed = true;
    // A later failure still closes the queue but leaves the first text in place.
    if (!(*held)->capture_failure) (*held)->capture_failure = std::move(failure);
    changed_.notify_all();
  }
}

std::optional<std::string> RecorderQueue::drained_capture_failure() {
  auto held = state.lock_unless_poisoned();
  // Nothing is returned while frame sets remain, so the writer stores the queued sets before it
  // reports the failure; a poisoned queue also gives nothing.
  if (!held || !(*held)->frame_sets.empty()) return std::nullopt;
  return (*held)->capture_failure;
}

uint64_t RecorderQueue::dropped() {
  auto held = state.lock_unless_poisoned();
  // A poisoned queue reads as zero drops.
  return held ? (*held)->dropped : 0;
}

}  // namespace orx::recording
