// Left/right pairing gates and the per-stream token flow control of the live stream store.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live_session/live_stream_store.h"

namespace {

using namespace orx::live_session;

StreamFramePtr frame(uint32_t stream, uint64_t sync_id, uint32_t flags = kSyncFlagValid) {
  auto f = std::make_shared<StreamFrameData>();
  f->stream_id = stream;
  f->sync_id = sync_id;
  f->sync_flags = flags;
  f->bytes = {static_cast<uint8_t>(stream), static_cast<uint8_t>(sync_id)};
  return f;
}

struct Arrival {
  char eye;  // 'L' or 'R'
  uint64_t id;
};

std::vector<std::string> published(const LiveStreamStore& store) {
  std::vector<std::string> out;
  for (const auto& [stream, entry] : store.newest_frames)
    out.push_back((stream == 2 ? "L" : "R") + std::to_string(entry.frame->sync_id) + "#" + std::to_string(entry.token));
  return out;
}

TEST(PairingGates, Cases) {
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::string> newest;  // newest published frame per eye with its token
    uint64_t pairs, unpaired, overwritten, held;
  };
  const Case cases[] = {
      {"right 9, right 10, left 10: one pair, right 9 passed over",
       {{'R', 9}, {'R', 10}, {'L', 10}},
       {"L10#1", "R10#2"},
       1,
       0,
       1,
       3},
      {"left 1, 2, 3 without right: 1 alone", {{'L', 1}, {'L', 2}, {'L', 3}}, {"L1#1"}, 0, 1, 0, 3},
      {"left 5 then right 6: 5 alone", {{'L', 5}, {'R', 6}}, {"L5#1"}, 0, 1, 0, 2},
      {"left 5, right 6, left 6: 5 alone, then the pair 6",
       {{'L', 5}, {'R', 6}, {'L', 6}},
       {"L6#2", "R6#3"},
       1,
       1,
       0,
       3},
      {"in step", {{'L', 1}, {'R', 1}, {'L', 2}, {'R', 2}}, {"L2#3", "R2#4"}, 2, 0, 0, 4},
      {"right runs ahead", {{'R', 1}, {'R', 2}, {'R', 3}, {'R', 4}}, {"R2#2"}, 0, 2, 0, 4},
  };
  for (const Case& c : cases) {
    LiveStreamStore store;
    for (const Arrival& a : c.arrivals) accept_stream_frame(store, frame(a.eye == 'L' ? 2 : 3, a.id));
    EXPECT_EQ(published(store), c.newest) << c.name;
    EXPECT_EQ(store.stream_pairs, c.pairs) << c.name;
    EXPECT_EQ(store.stream_unpaired, c.unpaired) << c.name;
    EXPECT_EQ(store.stream_gate_overwritten, c.overwritten) << c.name;
    EXPECT_EQ(store.stream_gate_held, c.held) << c.name;
    EXPECT_LE(store.left_gate.size(), 2u) << c.name;
  }
}

TEST(PairingGates, RepeatedAndOtherStreams) {
  LiveStreamStore store;
  accept_stream_frame(store, frame(1, 7, kSyncFlagValid | kSyncFlagRepeated));
  EXPECT_EQ(store.stream_repeated, 1u);
  EXPECT_TRUE(store.newest_frames.empty());
  accept_stream_frame(store, frame(1, 7));
  accept_stream_frame(store, frame(4, 7));
  EXPECT_EQ(store.newest_frames.at(1).token, 1u);
  EXPECT_EQ(store.newest_frames.at(4).token, 2u);
  EXPECT_EQ(store.stream_frames, 2u);
}

// One step of the front end or the device, and what the tables must show after it.
struct Step {
  const char* action;                      // "publish", "poll", "poll-inactive", "fetch <token>"
  std::vector<uint64_t> delivered_tokens;  // tokens a poll hands out
  bool fetch_ok = true;
};

TEST(TokenFlow, StateTable) {
  LiveStreamStore store;
  const std::set<uint32_t> depth = {1};
  const std::set<uint32_t> none = {};
  uint64_t sync = 0;
  const Step steps[] = {
      {"poll", {}},                          // nothing published yet
      {"publish", {}},                       // token 1: idle -> ready
      {"poll", {1}},                         // ready -> in flight
      {"poll", {}},                          // in flight: nothing
      {"publish", {}},                       // token 2 replaces the newest, still in flight
      {"poll", {}},                          //
      {"fetch 2", {}, false},                // not the delivered token
      {"fetch 1", {}},                       // in flight -> ready (token 2 waits)
      {"fetch 1", {}},                       // the delivered token may be fetched again
      {"poll", {2}},                         //
      {"poll-inactive", {}},                 // hidden, but asked for within the lease: 2 stays delivered
      {"fetch 2", {}},                       // (another client may still be fetching it)
      {"publish", {}},                       // tokens 3 to 5: fewer newer frames than the lease
      {"publish", {}},                       //
      {"publish", {}},                       //
      {"poll-inactive", {}},                 // still asked for within the lease: nothing changes
      {"fetch 2", {}},                       //
      {"publish", {}},                       // token 6: nobody has asked for depth for a lease of frames
      {"poll-inactive", {}},                 // now its deliveries go
      {"fetch 2", {}, false},                // stale now
      {"poll", {6}},                         // reactivated: the newest frame
      {"fetch 6", {}},        {"poll", {}},  // idle
  };
  for (const Step& s : steps) {
    const std::string action = s.action;
    if (action == "publish") {
      publish_stream_frame(store, frame(1, ++sync));
    } else if (action == "poll" || action == "poll-inactive") {
      const auto out = deliver_stream_frames(store, depth, action == "poll" ? depth : none);
      std::vector<uint64_t> tokens;
      for (const auto& d : out) tokens.push_back(d.token);
      EXPECT_EQ(tokens, s.delivered_tokens) << action;
    } else {
      const std::string token = action.substr(6);
      EXPECT_EQ(fetch_delivered_frame(store, 1, token) != nullptr, s.fetch_ok) << action;
    }
  }
  EXPECT_EQ(store.stream_replaced, 3u);  // tokens 3, 4 and 5, never handed out
  EXPECT_EQ(store.fetch_counts[1], 5u);
}

// Two windows on one session, one showing depth and infrared, the other infrared only: the second's
// polls must not take the first's depth frames away. Once no poll has asked for depth for a lease of
// its frames (the first window is gone), depth lets its deliveries go and its newest frame is ready.
TEST(TokenFlow, AClientThatHidesAStreamLeavesOtherClientsTheirDeliveries) {
  LiveStreamStore store;
  const std::set<uint32_t> both = {1, 2}, infrared = {2};
  uint64_t sync = 0;
  const auto publish = [&] {
    ++sync;
    publish_stream_frame(store, frame(1, sync));
    publish_stream_frame(store, frame(2, sync));
  };
  const auto depth_of = [](const std::vector<DeliveredFrame>& delivered) -> const DeliveredFrame* {
    for (const auto& d : delivered)
      if (d.frame->stream_id == 1) return &d;
    return nullptr;
  };

  publish();
  const auto handed = deliver_stream_frames(store, both, both);
  ASSERT_NE(depth_of(handed), nullptr);
  const std::string first = std::to_string(depth_of(handed)->token);
  (void)deliver_stream_frames(store, infrared, infrared);
  EXPECT_NE(fetch_delivered_frame(store, 1, first), nullptr) << "the infrared-only poll took the depth frame away";
  publish();
  (void)deliver_stream_frames(store, infrared, infrared);
  const auto next = deliver_stream_frames(store, both, both);
  ASSERT_NE(depth_of(next), nullptr) << "depth stopped for the window that shows it";
  EXPECT_EQ(depth_of(next)->frame->sync_id, sync);
  const std::string last = std::to_string(depth_of(next)->token);

  // The depth window is gone; the other polls on.
  for (uint64_t i = 1; i <= kDeliveryLeaseFrames; ++i) {
    publish();
    (void)deliver_stream_frames(store, infrared, infrared);
    const bool kept = i < kDeliveryLeaseFrames;
    EXPECT_EQ(store.delivered_frames.count(1) == 1, kept) << i;
  }
  EXPECT_EQ(fetch_delivered_frame(store, 1, last), nullptr);
  const auto shown_again = deliver_stream_frames(store, both, both);
  ASSERT_NE(depth_of(shown_again), nullptr);
  EXPECT_EQ(depth_of(shown_again)->frame->sync_id, sync);
}

TEST(TokenFlow, ReplacedCountsUndeliveredFramesOnly) {
  LiveStreamStore store;
  publish_stream_frame(store, frame(1, 1));
  publish_stream_frame(store, frame(1, 2));  // replaces an undelivered frame
  EXPECT_EQ(store.stream_replaced, 1u);
  deliver_stream_frames(store, {1}, {1});
  publish_stream_frame(store, frame(1, 3));  // replaces a delivered frame
  EXPECT_EQ(store.stream_replaced, 1u);
  publish_stream_frame(store, frame(1, 4));
  EXPECT_EQ(store.stream_replaced, 2u);
}

TEST(TokenFlow, ActiveButNotRequestedKeepsItsInFlightEntry) {
  LiveStreamStore store;
  publish_stream_frame(store, frame(1, 1));
  publish_stream_frame(store, frame(4, 1));
  EXPECT_EQ(deliver_stream_frames(store, {1, 4}, {1, 4}).size(), 2u);
  publish_stream_frame(store, frame(4, 2));
  EXPECT_TRUE(deliver_stream_frames(store, {1}, {1, 4}).empty());
  EXPECT_TRUE(store.delivered_frames.count(4));
  // Stream 4 fetches are served but never counted.
  EXPECT_NE(fetch_delivered_frame(store, 4, "2"), nullptr);
  EXPECT_EQ(store.fetch_counts[0] + store.fetch_counts[1] + store.fetch_counts[2] + store.fetch_counts[3], 0u);
  // Tokens are compared as decimal text.
  EXPECT_EQ(fetch_delivered_frame(store, 1, "01"), nullptr);
  EXPECT_EQ(fetch_delivered_frame(store, 1, "+1"), nullptr);
}

// A client that never fetches its delivery (it skipped the frame, its fetch was aborted or failed, or
// it fetched an older token) must not stop the stream for everyone: a few frames later the newest one
// is handed out again, and a healthy client gets it.
TEST(TokenFlow, AnUnfetchedDeliveryHoldsItsStreamForAFewFramesOnly) {
  struct Case {
    const char* name;
    const char* first;      // what becomes of the first delivery: "fetch", "skip", "fetch stale"
    uint64_t newer_frames;  // frames published after it
    bool next_delivered;
  };
  const uint64_t lease = kDeliveryLeaseFrames;
  const Case cases[] = {
      {"fetched: the next frame at once", "fetch", 1, true},
      {"skipped: held for fewer newer frames than the lease", "skip", lease - 1, false},
      {"skipped: the newest frame after the lease", "skip", lease, true},
      {"skipped: the newest frame long after", "skip", 3 * lease, true},
      {"stale token fetched: held within the lease", "fetch stale", lease - 1, false},
      {"stale token fetched: the newest frame after the lease", "fetch stale", lease, true},
  };
  for (const Case& c : cases) {
    LiveStreamStore store;
    uint64_t sync = 0;
    publish_stream_frame(store, frame(1, ++sync));
    const auto first = deliver_stream_frames(store, {1}, {1});
    ASSERT_EQ(first.size(), 1u) << c.name;
    const std::string first_token = std::to_string(first[0].token);
    if (std::string(c.first) == "fetch") {
      ASSERT_NE(fetch_delivered_frame(store, 1, first_token), nullptr) << c.name;
    } else if (std::string(c.first) == "fetch stale") {
      EXPECT_EQ(fetch_delivered_frame(store, 1, "0"), nullptr) << c.name;
    }
    for (uint64_t i = 0; i < c.newer_frames; ++i) {
      publish_stream_frame(store, frame(1, ++sync));
      if (i + 1 < std::min(c.newer_frames, lease)) {
        EXPECT_TRUE(deliver_stream_frames(store, {1}, {1}).empty()) << c.name << " " << i;
      }
    }
    const auto next = deliver_stream_frames(store, {1}, {1});
    ASSERT_EQ(next.size(), c.next_delivered ? 1u : 0u) << c.name;
    if (c.next_delivered) {
      EXPECT_EQ(next[0].frame->sync_id, sync) << c.name;
    }
  }
}

// The delivery handed out again is gated like any other, and a late fetch of the one given up still
// gets its frame (the client was only slow) without opening the gate for the newer one.
TEST(TokenFlow, AGivenUpDeliveryStaysFetchable) {
  LiveStreamStore store;
  uint64_t sync = 0;
  publish_stream_frame(store, frame(1, ++sync));
  const uint64_t slow = deliver_stream_frames(store, {1}, {1}).at(0).token;
  for (uint64_t i = 0; i < kDeliveryLeaseFrames; ++i) publish_stream_frame(store, frame(1, ++sync));
  const uint64_t again = deliver_stream_frames(store, {1}, {1}).at(0).token;
  EXPECT_NE(again, slow);
  const StreamFramePtr late = fetch_delivered_frame(store, 1, std::to_string(slow));
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->sync_id, 1u);
  publish_stream_frame(store, frame(1, ++sync));
  EXPECT_TRUE(deliver_stream_frames(store, {1}, {1}).empty());  // `again` is still in flight
  ASSERT_NE(fetch_delivered_frame(store, 1, std::to_string(again)), nullptr);
  EXPECT_EQ(deliver_stream_frames(store, {1}, {1}).size(), 1u);
  EXPECT_EQ(store.fetch_counts[1], 2u);
}

}  // namespace
