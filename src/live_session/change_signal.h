// ChangeSignal: wakes the pollers of one live session when something they may answer has changed (a
// new frame set or stream frame, a fetch that frees a stream for its next frame, the thread's end), so
// a poll may wait for the next frame instead of the page asking again and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace orx::live_session {

class ChangeSignal {
 public:
  using Clock = std::chrono::steady_clock;

  std::uint64_t generation() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return generation_;
  }

  void notify() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

  // Waits until the generation is no longer `seen` or `deadline` has passed; false on the deadline.
  bool wait_past(std::uint64_t seen, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    ++waiting_;
    const bool changed = changed_.wait_until(hold, deadline, [&] { return generation_ != seen; });
    --waiting_;
    return changed;
  }

  // Threads inside wait_past now (for tests that must know a poll is waiting).
  std::size_t waiting() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return waiting_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace orx::live_session
