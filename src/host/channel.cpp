// Progress channels; see channel.h.
#include "host/channel.h"

#include <algorithm>
#include <vector>

namespace orx::host {

// A default-constructed Channel reports an empty id.
const std::string& Channel::id() const {
  static const std::string none;
  return state_ ? state_->id : none;
}

// Serialization happens outside the lock. On a closed channel the message is dropped and false is
// returned; otherwise `sent` counts every message ever queued, which is what `next` and
// `flush_and_close` compare against.
bool Channel::send(const nlohmann::json& message) const {
  if (!state_) return false;
  std::string text = message.dump();
  {
    std::lock_guard<std::mutex> held(state_->mutex);
    if (state_->closed) return false;
    state_->messages.push_back(std::move(text));
    ++state_->sent;
  }
  state_->changed.notify_all();
  return true;
}

// Accepts 1 to 64 characters, each an ASCII letter, digit, '-' or '_'.
bool ChannelHub::valid_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The caller holds `mutex_` and the per-channel lock is taken inside it, the same order `open` and
// `subscribe` use. Only closed, unsubscribed channels are considered: those closed over 60 s ago
// are erased, and past that the ended list is sorted newest first so only the kMaxEndedKept most
// recent survive.
void ChannelHub::sweep_locked() {
  // Ended channels without a subscriber stay a while so a late subscriber still reads them, then go;
  // at most kMaxEndedKept of them are kept at any time, the most recently ended.
  auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ended;
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto& state = *it->second;
    std::lock_guard<std::mutex> held(state.mutex);
    if (state.closed && !state.subscribed) {
      if (now - state.closed_at > std::chrono::seconds(60)) {
        it = channels_.erase(it);
        continue;
      }
      ended.emplace_back(state.closed_at, it->first);
    }
    ++it;
  }
  if (ended.size() <= kMaxEndedKept) return;
  std::sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kMaxEndedKept; i < ended.size(); ++i) channels_.erase(ended[i].second);
}

// An existing id returns the same state, so a channel already closed stays closed and `send` on it
// returns false. `claimed` marks that a command feeds it, which `unsubscribe` relies on.
Channel ChannelHub::open(const std::string& id) {
  std::lock_guard<std::mutex> held(mutex_);
  sweep_locked();
  auto& slot = channels_[id];
  if (!slot) {
    slot = std::make_shared<ChannelState>();
    slot->id = id;
  }
  {
    std::lock_guard<std::mutex> state_held(slot->mutex);
    slot->claimed = true;
  }
  return Channel(slot);
}

// A subscriber may arrive before the command opens the channel, which creates an unclaimed state.
// Only one subscriber is allowed per channel, and the total is capped at kMaxSubscribers.
std::shared_ptr<ChannelState> ChannelHub::subscribe(const std::string& id, Refusal& refusal) {
  refusal = Refusal::None;
  std::lock_guard<std::mutex> held(mutex_);
  sweep_locked();
  if (subscribers_ >= kMaxSubscribers) {
    refusal = Refusal::TooManyStreams;
    return nullptr;
  }
  auto& slot = channels_[id];
  if (!slot) {
    slot = std::make_shared<ChannelState>();
    slot->id = id;
  }
  {
    std::lock_guard<std::mutex> state_held(slot->mutex);
    if (slot->subscribed) {
      refusal = Refusal::AlreadySubscribed;
      return nullptr;
    }
    slot->subscribed = true;
  }
  ++subscribers_;
  // Wakes `flush_and_close`, which stops waiting early only while no one is subscribed.
  slot->changed.notify_all();
  return slot;
}

// The state lock is released before `mutex_` is taken, avoiding the reverse of the hub-then-state
// order. The entry is erased only if the map still holds this very state.
void ChannelHub::unsubscribe(const std::shared_ptr<ChannelState>& state) {
  bool drop = false;
  {
    std::lock_guard<std::mutex> held(state->mutex);
    if (!state->subscribed) return;
    state->subscribed = false;
    // A stream no command ever fed, or one whose command has ended, leaves nothing worth keeping.
    drop = !state->claimed || (state->closed && state->delivered == state->sent);
  }
  state->changed.notify_all();
  std::lock_guard<std::mutex> held(mutex_);
  --subscribers_;
  if (drop) {
    auto it = channels_.find(state->id);
    if (it != channels_.end() && it->second == state) channels_.erase(it);
  }
}

std::size_t ChannelHub::channel_count() const {
  std::lock_guard<std::mutex> held(mutex_);
  return channels_.size();
}

std::size_t ChannelHub::subscriber_count() const {
  std::lock_guard<std::mutex> held(mutex_);
  return subscribers_;
}

// Polls every 20 ms until every sent message is delivered, the hub stops, `limit` passes, or
// `no_subscriber` passes with nobody subscribed. Then it always marks the channel closed, starting
// the sweep's 60 s clock.
void ChannelHub::flush_and_close(const Channel& channel, std::chrono::milliseconds no_subscriber,
                                 std::chrono::milliseconds limit) {
  auto state = channel.state();
  if (!state) return;
  auto start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> held(state->mutex);
  for (;;) {
    if (state->delivered >= state->sent || stopping()) break;
    auto now = std::chrono::steady_clock::now();
    if (now - start >= limit) break;
    if (!state->subscribed && now - start >= no_subscriber) break;
    state->changed.wait_for(held, std::chrono::milliseconds(20));
  }
  state->closed = true;
  state->closed_at = std::chrono::steady_clock::now();
  held.unlock();
  state->changed.notify_all();
}

// `first` is the sequence number of the oldest held message. With sent=5 and five messages held,
// first=0 and position 3 returns messages[3]. With nothing new, `finished` tells the reader
// whether to stop or ask again.
std::optional<std::string> ChannelHub::next(const std::shared_ptr<ChannelState>& state, std::uint64_t position,
                                            std::chrono::milliseconds wait, bool& finished) {
  std::unique_lock<std::mutex> held(state->mutex);
  state->changed.wait_for(held, wait, [&] { return state->sent > position || state->closed || stopping(); });
  auto first = state->sent - state->messages.size();  // sequence number of messages.front()
  if (state->sent > position && position >= first) {
    finished = false;
    return state->messages[position - first];
  }
  finished = state->closed || stopping();
  return std::nullopt;
}

// Delivery only moves forward, so a stale lower count is ignored; the notify lets
// `flush_and_close` see progress.
void ChannelHub::mark_delivered(const std::shared_ptr<ChannelState>& state, std::uint64_t count) {
  {
    std::lock_guard<std::mutex> held(state->mutex);
    if (count > state->delivered) state->delivered = count;
  }
  state->changed.notify_all();
}

// `stopping_` is set before the copy, and waiters are notified outside `mutex_`, so every blocked
// `next` or `flush_and_close` wakes and re-checks `stopping()`.
void ChannelHub::shutdown() {
  std::map<std::string, std::shared_ptr<ChannelState>, std::less<>> channels;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> held(mutex_);
    channels = channels_;
  }
  for (auto& [id, state] : channels) state->changed.notify_all();
}

bool ChannelHub::stopping() const {
  return stopping_.load();
}

}  // namespace orx::host
