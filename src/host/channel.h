// Ordered progress channels: a command pushes messages, one subscriber (the front end's event stream)
// reads them in order. Messages sent before the subscriber arrives are kept, and the command's answer
// waits until what it sent has been delivered, so progress never arrives after the reply.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orx::host {

class ChannelHub;

struct ChannelState {
  std::string id;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;  // compact JSON, in send order
  std::uint64_t sent = 0;            // messages ever sent
  std::uint64_t delivered = 0;       // messages the subscriber has written out
  bool subscribed = false;
  bool claimed = false;  // a command has opened it
  bool closed = false;
  std::chrono::steady_clock::time_point closed_at{};
};

// The handle a command receives for "onProgress": copyable, sends from any thread.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  const std::string& id() const;
  // Queues one message; false when the channel is closed (the command has answered).
  bool send(const nlohmann::json& message) const;
  bool valid() const { return state_ != nullptr; }
  const std::shared_ptr<ChannelState>& state() const { return state_; }

 private:
  std::shared_ptr<ChannelState> state_;
};

class ChannelHub {
 public:
  // Valid ids: 1 to 64 characters of letters, digits, '-' and '_'.
  static bool valid_id(std::string_view id);

  // The channel of that id, created when new (a command and its subscriber may come in either order).
  Channel open(const std::string& id);

  // Waits until everything sent on the channel has been delivered, or until no subscriber has come
  // within `no_subscriber`, or `limit` passed; then closes it so the subscriber's stream ends.
  void flush_and_close(const Channel& channel, std::chrono::milliseconds no_subscriber,
                       std::chrono::milliseconds limit);

  // Subscriber side: the next message after `position` (blocking up to `wait`), nullopt on timeout;
  // sets `finished` once the channel is closed and drained.
  std::optional<std::string> next(const std::shared_ptr<ChannelState>& state, std::uint64_t position,
                                  std::chrono::milliseconds wait, bool& finished);
  void mark_delivered(const std::shared_ptr<ChannelState>& state, std::uint64_t count);
  // Streams open at once; each holds a connection thread, so the bound keeps threads for commands
  // and frames however many streams a page (or anything else holding the token) opens.
  static constexpr std::size_t kMaxSubscribers = 32;
  // Ended channels kept for a subscriber that comes late, newest first; older ones are freed.
  static constexpr std::size_t kMaxEndedKept = 64;

  enum class Refusal { None, AlreadySubscribed, TooManyStreams };
  // Claims the subscriber slot; null (and the reason) when the channel already has one or too many
  // streams are open.
  std::shared_ptr<ChannelState> subscribe(const std::string& id, Refusal& refusal);
  // Frees the channel once nothing needs it: no command ever opened it, or it has ended.
  void unsubscribe(const std::shared_ptr<ChannelState>& state);

  // Channels held, and streams open (for checks and tests).
  std::size_t channel_count() const;
  std::size_t subscriber_count() const;

  // Ends every subscriber (program shutdown).
  void shutdown();
  bool stopping() const;

 private:
  void sweep_locked();

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ChannelState>, std::less<>> channels_;
  std::size_t subscribers_ = 0;  // under mutex_
  std::atomic<bool> stopping_{false};
};

}  // namespace orx::host