// Pairing, publication and flow-controlled delivery of single stream frames. A stream gets a new
// descriptor only after its previous one was fetched, so a slow front end never queues frames; a
// descriptor nobody fetches holds the stream only for a few frames, so no client can stop it for all.
#include "live_session/live_stream_store.h"

#include "live_session/live_frames.h"

namespace orx::live_session {
namespace {

bool contains_sync_id(const std::deque<StreamFramePtr>& gate, uint64_t sync_id) {
  for (const auto& f : gate)
    if (f->sync_id == sync_id) return true;
  return false;
}

// Takes frames from the front up to the one with `sync_id`; the ones before it are dropped.
StreamFramePtr take_through(LiveStreamStore& store, std::deque<StreamFramePtr>& gate, uint64_t sync_id) {
  while (!gate.empty()) {
    StreamFramePtr f = std::move(gate.front());
    gate.pop_front();
    if (f->sync_id == sync_id) return f;
    ++store.stream_gate_overwritten;
  }
  return nullptr;
}

// Releases frames that can no longer find a partner: the gate is too deep, or the other eye has
// already moved past them.
void release_unpaired(LiveStreamStore& store, std::deque<StreamFramePtr>& gate,
                      const std::deque<StreamFramePtr>& other) {
  const bool other_has = !other.empty();
  const uint64_t other_newest = other_has ? other.back()->sync_id : 0;
  while (!gate.empty()) {
    const StreamFramePtr& oldest = gate.front();
    if (!(gate.size() > 2 || (other_has && other_newest > oldest->sync_id))) break;
    StreamFramePtr f = std::move(gate.front());
    gate.pop_front();
    ++store.stream_unpaired;
    publish_stream_frame(store, std::move(f));
  }
}

void pair_infrared(LiveStreamStore& store, StreamFramePtr frame) {
  auto& gate = frame->stream_id == kStreamLeftIr ? store.left_gate : store.right_gate;
  gate.push_back(std::move(frame));
  ++store.stream_gate_held;
  while (gate.size() > kGateCapacity) {
    gate.pop_front();
    ++store.stream_gate_overwritten;
  }
  for (auto it = store.left_gate.rbegin(); it != store.left_gate.rend(); ++it) {
    const uint64_t id = (*it)->sync_id;
    if (!contains_sync_id(store.right_gate, id)) continue;
    StreamFramePtr left = take_through(store, store.left_gate, id);
    StreamFramePtr right = take_through(store, store.right_gate, id);
    publish_stream_frame(store, std::move(left));
    publish_stream_frame(store, std::move(right));
    ++store.stream_pairs;
    return;
  }
  release_unpaired(store, store.left_gate, store.right_gate);
  release_unpaired(store, store.right_gate, store.left_gate);
}

}  // namespace

void publish_stream_frame(LiveStreamStore& store, StreamFramePtr frame) {
  const uint64_t token = ++store.next_token;
  ++store.stream_frames;
  const uint32_t stream_id = frame->stream_id;
  auto [it, inserted] = store.newest_frames.try_emplace(stream_id);
  if (!inserted && it->second.frame && !it->second.flag) ++store.stream_replaced;
  it->second = LiveStreamFrame{std::move(frame), token, false, it->second.sequence + 1};
}

void accept_stream_frame(LiveStreamStore& store, StreamFramePtr frame) {
  if (frame->sync_flags & kSyncFlagRepeated) {
    ++store.stream_repeated;
    return;
  }
  if (frame->stream_id == kStreamLeftIr || frame->stream_id == kStreamRightIr) {
    pair_infrared(store, std::move(frame));
    return;
  }
  publish_stream_frame(store, std::move(frame));
}

std::vector<DeliveredFrame> deliver_stream_frames(LiveStreamStore& store, const std::set<uint32_t>& requested,
                                                  const std::set<uint32_t>& active) {
  std::vector<DeliveredFrame> out;
  for (auto& [stream_id, newest] : store.newest_frames) {
    if (!active.count(stream_id)) {
      // Polls do not say which client they come from: a stream one client hides may be another's, whose
      // fetches of what it was handed must still find their frames. Only once nobody has asked for the
      // stream for a lease of its frames are its deliveries let go, and its newest frame becomes ready.
      const auto asked = store.asked_at.find(stream_id);
      if (asked != store.asked_at.end() && newest.sequence - asked->second < kDeliveryLeaseFrames) continue;
      if (store.delivered_frames.erase(stream_id)) newest.flag = false;
      continue;
    }
    store.asked_at[stream_id] = newest.sequence;
    if (!requested.count(stream_id) || newest.flag) continue;
    auto& deliveries = store.delivered_frames[stream_id];
    if (!deliveries.empty()) {
      const LiveStreamFrame& last = deliveries.back();
      if (!last.flag && newest.sequence - last.sequence < kDeliveryLeaseFrames) continue;
    }
    newest.flag = true;
    deliveries.push_back(LiveStreamFrame{newest.frame, newest.token, false, newest.sequence});
    if (deliveries.size() > kDeliveriesKept) deliveries.pop_front();
    out.push_back({newest.frame, newest.token});
  }
  return out;  // the map walks stream ids in ascending order
}

StreamFramePtr fetch_delivered_frame(LiveStreamStore& store, uint32_t stream_id, std::string_view token) {
  const auto it = store.delivered_frames.find(stream_id);
  if (it == store.delivered_frames.end()) return nullptr;
  for (LiveStreamFrame& delivery : it->second) {
    if (std::to_string(delivery.token) != token) continue;
    delivery.flag = true;
    if (stream_id <= 3) ++store.fetch_counts[stream_id];
    return delivery.frame;
  }
  return nullptr;
}

}  // namespace orx::live_session