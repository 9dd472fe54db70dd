// The per-stream frame path of a live session: the newest frame of each stream with its token, the
// left/right pairing gates, the delivery tables of the front end's polls, and their counters.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "live_session/live_frames.h"

namespace orx::live_session {

struct LiveStreamFrame {
  StreamFramePtr frame;
  uint64_t token = 0;
  bool flag = false;      // newest: handed out; delivered: fetched
  uint64_t sequence = 0;  // frames of its stream published up to and including this one
};

struct LiveStreamStore {
  std::deque<StreamFramePtr> left_gate;
  std::deque<StreamFramePtr> right_gate;
  std::map<uint32_t, LiveStreamFrame> newest_frames;
  std::map<uint32_t, std::deque<LiveStreamFrame>> delivered_frames;  // per stream, the newest delivery last
  // Per stream, the sequence of its newest frame at the last poll that had it active.
  std::map<uint32_t, uint64_t> asked_at;
  uint64_t next_token = 0;
  uint64_t stream_replaced = 0;
  uint64_t stream_frames = 0;
  uint64_t stream_gate_held = 0;
  uint64_t stream_gate_overwritten = 0;
  uint64_t stream_pairs = 0;
  uint64_t stream_unpaired = 0;
  uint64_t stream_repeated = 0;
  uint64_t stream_polls = 0;
  uint64_t fetch_counts[4] = {0, 0, 0, 0};
};

inline constexpr std::size_t kGateCapacity = 8;
// A delivery that is still not fetched once its stream has published this many newer frames was skipped
// or lost (an aborted fetch, a failed one, a poll answer nobody read): the stream's next frame may be
// handed out again. At the camera's rates that is a fraction of a second.
inline constexpr uint64_t kDeliveryLeaseFrames = 4;
// Deliveries kept fetchable per stream, so a late fetch of one given up still gets its frame.
inline constexpr std::size_t kDeliveriesKept = 4;

// Takes one accepted single frame under the store's lock: drops repeats, pairs left and right
// infrared frames by sync id and publishes the rest at once.
void accept_stream_frame(LiveStreamStore& store, StreamFramePtr frame);
// Publishes a frame as its stream's newest with the next token.
void publish_stream_frame(LiveStreamStore& store, StreamFramePtr frame);

struct DeliveredFrame {
  StreamFramePtr frame;
  uint64_t token = 0;
};

// One poll of the front end: hands out the newest frame of each requested stream whose previous
// delivery was fetched or given up (see kDeliveryLeaseFrames). A stream outside `active` loses its
// deliveries once no poll has had it active for the lease: the store serves every client of the
// session, and one that shows fewer streams must not take another's frames away. Ascending stream id.
std::vector<DeliveredFrame> deliver_stream_frames(LiveStreamStore& store, const std::set<uint32_t>& requested,
                                                  const std::set<uint32_t>& active);

// A kept delivery of `stream_id` whose token's decimal text is `token`: marks it fetched and counts
// the fetch (stream ids 0 to 3). Null otherwise.
StreamFramePtr fetch_delivered_frame(LiveStreamStore& store, uint32_t stream_id, std::string_view token);

}  // namespace orx::live_session