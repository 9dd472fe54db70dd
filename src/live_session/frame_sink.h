// The live session as a producer. A consumer of its frames (the recorder, the accuracy probe, the
// station camera, ...) implements FrameSink and subscribes to a running session; the session knows no
// consumer by name and holds none of a consumer's data.
//
// How to consume a session's frames:
//
//   class MySink : public live_session::FrameSink {
//     void on_frame_set(const live_session::SharedFrameSet& set) override { /* keep `set`, never copy it */ }
//   };
//   auto sink = std::make_shared<MySink>();
//   live_session::Subscription subscription = session->subscribe(sink);   // hold it while you consume
//   ...
//   subscription.unsubscribe();   // or let it go out of scope
//
// The rules:
// - Calls come on the session's acquisition thread, one at a time, in the order frames arrive. A sink
//   must return quickly and must never wait for anything another thread may hold while it waits for
//   the session: the camera's frames are not read while a call runs. Queue the work and do it on a
//   thread of your own.
// - on_frame_set receives each complete, validated frame set (primary, left infrared, right infrared);
//   on_frame receives each validated single frame of any stream, repeats included (check
//   kSyncFlagRepeated), before pairing. Both are immutable and shared: keeping the pointer keeps the
//   bytes alive, and nobody copies them.
// - on_capture_failed comes once, last, when the capture fails (a removed camera): no frame will come
//   any more. The failure stays in the session's statistics (worker_error) for a sink subscribing
//   after it.
// - The subscription is the consumer's: destroying it or calling unsubscribe() detaches the sink, and
//   once that returns no call reaches the sink any more (a call under way is waited for). So never
//   unsubscribe, or subscribe, from inside a call.
// - A subscription outliving its session is harmless: the session's end simply ends the calls.
// - A seeded subscription (Seed::Latest) first receives the newest frame set published before it, on
//   the subscribing thread before subscribe() returns, and then every later one: no set is missed
//   between the two, and none comes twice.
// - A sink that throws ends the acquisition thread like any other failure of it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "live_session/live_frames.h"
#include "live_session/live_stream_store.h"

namespace orx::live_session {

// A published frame set: immutable, shared by every consumer that keeps it.
using SharedFrameSet = std::shared_ptr<const LiveFrameSet>;

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void on_frame_set(const SharedFrameSet& frame_set) { (void)frame_set; }
  virtual void on_frame(const StreamFramePtr& frame) { (void)frame; }
  virtual void on_capture_failed(const std::string& failure) { (void)failure; }
};

class FrameSinks;

// Whether a new subscription starts with the newest frame set already published.
enum class Seed { None, Latest };

// A consumer's hold on its sink's place in a session; see the rules above.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;  // subscribed to nothing
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }

  void unsubscribe();
  bool active() const { return id_ != 0; }

 private:
  friend class FrameSinks;
  Subscription(std::weak_ptr<FrameSinks> sinks, uint64_t id) : sinks_(std::move(sinks)), id_(id) {}
  std::weak_ptr<FrameSinks> sinks_;
  uint64_t id_ = 0;
};

// The sinks of one session; the acquisition thread publishes to them.
class FrameSinks : public std::enable_shared_from_this<FrameSinks> {
 public:
  Subscription subscribe(std::shared_ptr<FrameSink> sink, Seed seed = Seed::None);
  void publish_frame_set(const SharedFrameSet& frame_set);
  void publish_frame(const StreamFramePtr& frame);
  void publish_capture_failure(const std::string& failure);

 private:
  friend class Subscription;
  void remove(uint64_t id);
  std::mutex mutex_;  // held across each call, so that removal waits for a call under way
  std::vector<std::pair<uint64_t, std::shared_ptr<FrameSink>>> sinks_;
  SharedFrameSet newest_;  // what a seeded subscription starts with
  uint64_t next_id_ = 1;
};

}  // namespace orx::live_session