// The sinks of a session and the subscriptions that hold them; see frame_sink.h.
#include "live_session/frame_sink.h"

#include <algorithm>

namespace orx::live_session {

// The moved-from subscription is left with id 0, so its destructor's unsubscribe returns at once
// and never detaches the sink it handed over.
Subscription::Subscription(Subscription&& other) noexcept
    : sinks_(std::move(other.sinks_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Detaching the current sink first keeps it from staying registered with no subscription left
    // to remove it.
    unsubscribe();
    sinks_ = std::move(other.sinks_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Subscription::unsubscribe() {
  // Zeroing the id before anything else makes a second call, or the destructor after an explicit
  // call, do nothing.
  const uint64_t id = std::exchange(id_, 0);
  if (id == 0) return;
  // remove takes the publishing mutex, so this waits for a call under way; a session already gone
  // leaves nothing to remove.
  if (auto sinks = sinks_.lock()) sinks->remove(id);
  sinks_.reset();
}

Subscription FrameSinks::subscribe(std::shared_ptr<FrameSink> sink, Seed seed) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Under the lock the next set cannot be published in between: the seed and what follows it meet.
  if (seed == Seed::Latest && newest_) sink->on_frame_set(newest_);
  // Ids start at 1 because 0 marks an inactive subscription.
  const uint64_t id = next_id_++;
  sinks_.emplace_back(id, std::move(sink));
  return Subscription(weak_from_this(), id);
}

void FrameSinks::remove(uint64_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(), [id](const auto& entry) { return entry.first == id; }),
               sinks_.end());
}

void FrameSinks::publish_frame_set(const SharedFrameSet& frame_set) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Storing the newest set under the same lock as its delivery means a seeded subscriber gets it
  // either as its seed or from this loop, never both.
  newest_ = frame_set;
  for (const auto& entry : sinks_) entry.second->on_frame_set(frame_set);
}

void FrameSinks::publish_frame(const StreamFramePtr& frame) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& entry : sinks_) entry.second->on_frame(frame);
}

void FrameSinks::publish_capture_failure(const std::string& failure) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& entry : sinks_) entry.second->on_capture_failed(failure);
}

}  // namespace orx::live_session
