// The recorder's queue; see recorder_queue.h.
#include "recording/recorder_queue.h"

namespace orx::recording {

void RecorderQueue::push(live_session::SharedFrameSet frame_set) {
  auto held = state.lock_unless_poisoned();
  if (!held || (*held)->closed) return;
  if ((*held)->frame_sets.size() >= kCapacity) {
    (*held)->frame_sets.pop_front();
    ++(*held)->dropped;
  }
  (*held)->frame_sets.push_back(std::move(frame_set));
  ++(*held)->accepted;
}

live_session::SharedFrameSet RecorderQueue::pop() {
  auto held = state.lock_unless_poisoned();
  if (!held || (*held)->frame_sets.empty()) return nullptr;
  live_session::SharedFrameSet set = std::move((*held)->frame_sets.front());
  (*held)->frame_sets.pop_front();
  return set;
}

void RecorderQueue::close() {
  if (auto held = state.lock_unless_poisoned()) (*held)->closed = true;
}

void RecorderQueue::fail(std::string failure) {
  if (auto held = state.lock_unless_poisoned()) {
    (*held)->closed = true;
    if (!(*held)->capture_failure) (*held)->capture_failure = std::move(failure);
  }
}

std::optional<std::string> RecorderQueue::drained_capture_failure() {
  auto held = state.lock_unless_poisoned();
  if (!held || !(*held)->frame_sets.empty()) return std::nullopt;
  return (*held)->capture_failure;
}

uint64_t RecorderQueue::dropped() {
  auto held = state.lock_unless_poisoned();
  return held ? (*held)->dropped : 0;
}

}  // namespace orx::recording