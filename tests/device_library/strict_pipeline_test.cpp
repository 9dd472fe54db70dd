// The strict pipeline driven by scripted streams: every counter rule, the order FrameSets come out in,
// waits and their texts, failure and stop paths. Each step waits until the workers have handled what
// they were given, so the counts are exact rather than timing-dependent.
#include "strict_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "device_library/scripted_stream.h"
#include "support/fixtures/thread_state.h"
#include "support/fixtures/wait_until.h"

namespace {

using orx::test::FrameSpec;
using orx::test::Script;
using orx::test::ScriptedStream;

constexpr std::uint32_t kDepth = ORX_STREAM_KIND_DEPTH;
constexpr std::uint32_t kLeft = ORX_STREAM_KIND_LEFT_IR;
constexpr std::uint32_t kRight = ORX_STREAM_KIND_RIGHT_IR;

struct Counters {
  std::uint64_t emitted = 0, metadata = 0, repeated = 0, duplicate = 0, overflow = 0, incomplete = 0;
  bool operator==(const Counters&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
  return os << "{emitted " << c.emitted << ", metadata " << c.metadata << ", repeated " << c.repeated << ", duplicate "
            << c.duplicate << ", overflow " << c.overflow << ", incomplete " << c.incomplete << "}";
}

class Rig {
 public:
  // Builds three scripted streams and hands them to a strict pipeline whose primary kind defaults
  // to depth; the queue depth bounds both the FrameSet queue and each stream's frame queue, as the
  // overflow cases below show.
  explicit Rig(std::uint32_t queue_depth, std::uint32_t primary_kind = kDepth) {
    orx::StreamSet streams;
    // Index i is the role: 0 is depth, 1 is left IR, 2 is right IR. The scripts are shared so the
    // test can keep pushing frames after the streams have been moved into the pipeline.
    for (std::size_t i = 0; i < 3; ++i) {
      scripts[i] = std::make_shared<Script>();
      streams[i] = std::make_unique<ScriptedStream>(scripts[i]);
    }
    pipeline = orx::make_strict_pipeline(primary_kind, queue_depth, std::move(streams));
  }
  // The one test that destroys the pipeline itself sets this field to nullptr first, so the handle
  // is not destroyed a second time here.
  ~Rig() { orx_pipeline_destroy(pipeline); }

  // A failed ASSERT here returns only from this helper; the test body keeps running, with the
  // failure recorded.
  void start() { ASSERT_EQ(orx_pipeline_start(pipeline), ORX_STATUS_OK); }

  // Feeds one frame to the stream of `role` and waits until its worker has handled it.
  void feed(std::size_t role, FrameSpec spec) {
    scripts[role]->push(spec);
    // Blocking until the worker has taken the frame is what makes every counter check below exact
    // instead of racing the worker threads.
    scripts[role]->wait_handled();
  }
  // The right frame arrives last, so a FrameSet can only be emitted once the third feed has been
  // handled.
  void feed_set(std::uint64_t id) {
    feed(0, {kDepth, id});
    feed(1, {kLeft, id});
    feed(2, {kRight, id});
  }

  Counters counters() {
    // The record carries its own size and version 1 in its first two words; StatisticsRecordRules
    // shows the accepted sizes and versions.
    orx_pipeline_statistics s{sizeof(s), 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(orx_pipeline_get_statistics(pipeline, &s), ORX_STATUS_OK);
    // The order matches the Counters fields, so a mismatch prints under the names used in the
    // cases.
    return {s.emitted,          s.rejected_metadata, s.rejected_repeated, s.rejected_duplicate,
            s.dropped_overflow, s.dropped_incomplete};
  }

  // Ids of the FrameSets queued now, oldest first.
  std::vector<std::uint64_t> drain_framesets() {
    std::vector<std::uint64_t> ids;
    orx_frameset* set = nullptr;
    // A zero timeout only polls. The loop stops at the first status that is not OK, which is
    // TIMEOUT once the queue is empty or BUSY on a pipeline that is not started.
    while (orx_pipeline_wait_frameset(pipeline, 0, &set) == ORX_STATUS_OK) {
      ids.push_back(orx_frameset_get_sync_id(set));
      orx_frameset_release(set);
    }
    return ids;
  }
  // Frames are queued per stream, apart from the FrameSets. Tests call this to keep those queues
  // from overflowing and adding to the overflow counter.
  void drain_frames() {
    orx_frame* frame = nullptr;
    while (orx_pipeline_wait_frame(pipeline, 0, &frame) == ORX_STATUS_OK) orx_frame_release(frame);
  }

  std::shared_ptr<Script> scripts[3];
  orx_pipeline* pipeline = nullptr;
};

// Each case gives a queue depth, frames fed in order, the counters expected afterwards and the
// FrameSet ids then waiting, oldest first.
TEST(StrictPipeline, CounterRules) {
  struct Step {
    std::size_t role;
    FrameSpec frame;
  };
  struct Case {
    const char* name;
    std::uint32_t depth;
    std::vector<Step> steps;
    Counters expected;
    std::vector<std::uint64_t> framesets;
  };
  // The default FrameSpec is accepted (the first case emits), so it carries the valid bit. Passing
  // 0 explicitly clears it.
  const std::uint32_t no_flags = 0;
  // A frame that is both invalid and repeated counts as metadata, so the metadata checks come
  // before the repeated check. Duplicates are judged per stream. "Older set emitted after a newer
  // one" shows that FrameSets leave in the order they complete, not in id order.
  const Case cases[] = {
      {"one complete set", 4, {{0, {kDepth, 7}}, {1, {kLeft, 7}}, {2, {kRight, 7}}}, {.emitted = 1}, {7}},
      {"left frame without the valid bit", 4, {{1, {kLeft, 7, no_flags}}}, {.metadata = 1}, {}},
      {"zero scale word", 4, {{1, {kLeft, 7, ORX_SYNC_FLAG_VALID, 0}}}, {.metadata = 1}, {}},
      {"metadata record too small", 4, {{2, {kRight, 7, ORX_SYNC_FLAG_VALID, 1000000, 23}}}, {.metadata = 1}, {}},
      {"metadata of version 2", 4, {{2, {kRight, 7, ORX_SYNC_FLAG_VALID, 1000000, 24, 2}}}, {.metadata = 1}, {}},
      {"right frame on the left stream", 4, {{1, {kRight, 7}}}, {.metadata = 1}, {}},
      {"primary frame of the other primary kind", 4, {{0, {ORX_STREAM_KIND_PSEUDO_COLOR, 7}}}, {.metadata = 1}, {}},
      {"repeated bit", 4, {{1, {kLeft, 7, ORX_SYNC_FLAG_VALID | ORX_SYNC_FLAG_REPEATED}}}, {.repeated = 1}, {}},
      {"invalid and repeated counts as metadata", 4, {{1, {kLeft, 7, ORX_SYNC_FLAG_REPEATED}}}, {.metadata = 1}, {}},
      {"same id already waiting on that stream", 4, {{1, {kLeft, 7}}, {1, {kLeft, 7}}}, {.duplicate = 1}, {}},
      {"same id waiting on another stream is fine", 4, {{1, {kLeft, 7}}, {2, {kRight, 7}}}, {}, {}},
      {"id of a set just emitted",
       4,
       {{0, {kDepth, 7}}, {1, {kLeft, 7}}, {2, {kRight, 7}}, {1, {kLeft, 7}}},
       {.emitted = 1, .duplicate = 1},
       {7}},
      {"emitted history holds queue-depth ids",
       1,
       {{0, {kDepth, 7}},
        {1, {kLeft, 7}},
        {2, {kRight, 7}},
        {0, {kDepth, 8}},
        {1, {kLeft, 8}},
        {2, {kRight, 8}},
        {1, {kLeft, 7}},
        {1, {kLeft, 8}}},
       // depth 1: id 7 left the history when 8 was emitted, so the late left 7 waits again; overflow is
       // set 7 pushed out by set 8, plus every accepted frame after the first of its stream
       {.emitted = 2, .duplicate = 1, .overflow = 1 + 4},
       {8}},
      {"older set emitted after a newer one",
       4,
       {{0, {kDepth, 1}}, {0, {kDepth, 2}}, {1, {kLeft, 2}}, {2, {kRight, 2}}, {1, {kLeft, 1}}, {2, {kRight, 1}}},
       {.emitted = 2},
       {2, 1}},
      {"partnerless primary pushed out silently",
       2,
       {{0, {kDepth, 1}}, {0, {kDepth, 2}}, {0, {kDepth, 3}}, {1, {kLeft, 1}}, {2, {kRight, 1}}},
       // frame queue: depth frames 1 and 2 overflow; id 1 never completes; the rest waits
       {.overflow = 1},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case starts every counter at zero and keeps the emitted history of one case
    // out of the next.
    Rig rig(c.depth);
    rig.start();
    for (const auto& step : c.steps) rig.feed(step.role, step.frame);
    // Counters are read before draining, so they reflect only what feeding caused.
    EXPECT_EQ(rig.counters(), c.expected);
    EXPECT_EQ(rig.drain_framesets(), c.framesets);
  }
}

// With depth 1, set 11 completes while set 10 is still queued and pushes it out: one overflow, and
// only 11 remains.
TEST(StrictPipeline, QueueDepthOneDropsTheOlderFrameSet) {
  Rig rig(1);
  rig.start();
  // Frame waiters keep up, so only the FrameSet queue overflows.
  for (std::uint64_t id : {10, 11}) {
    for (std::size_t role = 0; role < 3; ++role) {
      // Maps role 0/1/2 to depth/left/right, as feed_set does.
      rig.feed(role, {std::uint32_t(role == 0 ? kDepth : role == 1 ? kLeft : kRight), id});
      // Draining after every feed keeps each stream's frame queue at most one frame deep, so none
      // of them overflows.
      rig.drain_frames();
    }
  }
  EXPECT_EQ(rig.counters(), (Counters{.emitted = 2, .overflow = 1}));
  EXPECT_EQ(rig.drain_framesets(), std::vector<std::uint64_t>{11});
}

// With depth 2, left frames 1 to 4 push out 1 and 2, which gives overflow 2. The depth frame sits
// in its own stream's queue and is not affected. No ids match across streams, so no set is
// emitted.
TEST(StrictPipeline, FrameQueueKeepsQueueDepthFramesPerStream) {
  Rig rig(2);
  rig.start();
  for (std::uint64_t id = 1; id <= 4; ++id) rig.feed(1, {kLeft, id});
  rig.feed(0, {kDepth, 9});
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
  orx_frame* frame = nullptr;
  while (orx_pipeline_wait_frame(rig.pipeline, 0, &frame) == ORX_STATUS_OK) {
    auto info = orx::test::blank_record<orx_frame_info>();
    ASSERT_EQ(orx_frame_get_info(frame, &info), ORX_STATUS_OK);
    auto sync = orx::test::blank_record<orx_sync_metadata>();
    ASSERT_EQ(orx_frame_get_sync_metadata(frame, &sync), ORX_STATUS_OK);
    // The kind comes from the frame's profile and the id from its sync metadata, so both views of
    // the frame are checked.
    seen.emplace_back(info.profile.stream_kind, sync.sync_id);
    orx_frame_release(frame);
  }
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected{{kLeft, 3}, {kLeft, 4}, {kDepth, 9}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(rig.counters(), (Counters{.overflow = 2}));
}

TEST(StrictPipeline, StopCountsWaitingFramesAsIncompleteAndEmptiesQueues) {
  Rig rig(4);
  rig.start();
  // Depth frames 1 to 3 never get partners; set 5 then completes on its own.
  for (std::uint64_t id : {1, 2, 3}) rig.feed(0, {kDepth, id});
  rig.feed_set(5);
  // Stop counts the three partnerless frames still waiting as incomplete and empties the queues,
  // so a later wait reports BUSY rather than returning set 5.
  orx_pipeline_stop(rig.pipeline);
  EXPECT_EQ(rig.counters(), (Counters{.emitted = 1, .incomplete = 3}));
  orx_frameset* set = nullptr;
  EXPECT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 0, &set), ORX_STATUS_BUSY);
  EXPECT_STREQ(orx_get_last_error(), "strict pipeline is not started");

  // Started again, the counters go on and the emitted history was cleared.
  rig.start();
  // If stop had not cleared the emitted history, the left and right frames with id 5 would be
  // rejected as duplicates here and nothing would be emitted.
  rig.feed_set(5);
  EXPECT_EQ(rig.counters(), (Counters{.emitted = 2, .incomplete = 3}));
  // Each stream was opened once per start.
  for (const auto& script : rig.scripts) EXPECT_EQ(script->opens(), 2);
}

TEST(StrictPipeline, StreamFailureReachesTheCallerAfterTheQueueDrains) {
  Rig rig(4);
  rig.start();
  rig.feed_set(1);
  rig.feed_set(2);
  // The failure comes after both sets are queued, so the caller should still receive them first.
  rig.scripts[2]->push_status(ORX_STATUS_IO_ERROR);
  rig.scripts[2]->wait_handled();

  orx_frameset* set = nullptr;
  for (std::uint64_t id : {1, 2}) {
    ASSERT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 1000, &set), ORX_STATUS_OK);
    EXPECT_EQ(orx_frameset_get_sync_id(set), id);
    orx_frameset_release(set);
  }
  // Only after the queue is empty does the stored stream failure surface, and the output pointer
  // is set to nullptr.
  EXPECT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 1000, &set), ORX_STATUS_IO_ERROR);
  EXPECT_EQ(set, nullptr);
  EXPECT_STREQ(orx_get_last_error(), "native stream failed while waiting for a strict FrameSet");

  // Starting a failed pipeline must not claim success; after a stop it starts cleanly.
  EXPECT_EQ(orx_pipeline_start(rig.pipeline), ORX_STATUS_IO_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "strict pipeline has failed; stop it before starting it again");
  orx_pipeline_stop(rig.pipeline);
  rig.start();
  rig.feed_set(3);
  ASSERT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 1000, &set), ORX_STATUS_OK);
  orx_frameset_release(set);
}

TEST(StrictPipeline, ReadOkWithoutAFrameIsAProtocolFailure) {
  Rig rig(4);
  rig.start();
  // The stream reports success but gives no frame; the pipeline treats this as a protocol error
  // and passes it to frame waiters.
  rig.scripts[1]->push_status(ORX_STATUS_OK);  // OK, but no frame
  rig.scripts[1]->wait_handled();
  orx_frame* frame = nullptr;
  EXPECT_EQ(orx_pipeline_wait_frame(rig.pipeline, 1000, &frame), ORX_STATUS_PROTOCOL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "native stream failed while waiting for a frame");
}

TEST(StrictPipeline, WaitOutcomes) {
  Rig rig(4);
  orx_frameset* set = nullptr;
  orx_frame* frame = nullptr;
  // The rig is not started yet, so waits report BUSY and not TIMEOUT.
  EXPECT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 0, &set), ORX_STATUS_BUSY);
  EXPECT_STREQ(orx_get_last_error(), "strict pipeline is not started");
  EXPECT_EQ(orx_pipeline_wait_frameset(nullptr, 0, &set), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "pipeline or output FrameSet is null");
  EXPECT_EQ(orx_pipeline_wait_frame(rig.pipeline, 0, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "pipeline or output frame is null");

  rig.start();
  // Once started with nothing fed, a zero-timeout poll reports TIMEOUT, with a different text for
  // FrameSet and frame waits.
  EXPECT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 0, &set), ORX_STATUS_TIMEOUT);
  EXPECT_STREQ(orx_get_last_error(), "timed out waiting for a complete device-synchronized FrameSet");
  EXPECT_EQ(orx_pipeline_wait_frame(rig.pipeline, 0, &frame), ORX_STATUS_TIMEOUT);
  EXPECT_STREQ(orx_get_last_error(), "timed out waiting for a stream frame");

  // A stop on another thread wakes a long wait.
  std::atomic<pid_t> waiter_id{0};
  // The 60-second wait can only end early if stop wakes it.
  auto waiter = std::async(std::launch::async, [&] {
    waiter_id = ::gettid();
    orx_frameset* s = nullptr;
    const orx_status status = orx_pipeline_wait_frameset(rig.pipeline, 60000, &s);
    return std::make_pair(status, std::string(orx_get_last_error()));
  });
  // Stop is called only once the waiter thread is blocked on a futex, so the test exercises waking
  // a sleeping waiter and not a wait that has not yet begun.
  EXPECT_TRUE(orx::test::wait_until([&] { return waiter_id != 0 && orx::test::waits_on_a_futex(waiter_id); }));
  orx_pipeline_stop(rig.pipeline);
  // The bound turns a stop that fails to wake the waiter into a test failure instead of a hang.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [status, text] = waiter.get();
  // The waiter either saw the stop flag or, if it woke after the stop finished, a stopped pipeline.
  EXPECT_EQ(status, ORX_STATUS_BUSY);
  EXPECT_TRUE(text == "strict pipeline was stopped while waiting" || text == "strict pipeline is not started") << text;
}

TEST(StrictPipeline, StopReturnsPromptlyWithAStalledStream) {
  Rig rig(4);
  rig.start();
  // Depth and left frames with id 1 wait for a right partner that never comes.
  rig.feed(0, {kDepth, 1});
  rig.feed(1, {kLeft, 1});
  // The right stream never delivers; its reads keep timing out. Stop once one has, and the next one waits.
  ASSERT_TRUE(orx::test::wait_until([&] { return rig.scripts[2]->timeouts_seen().size() >= 2; }));
  const auto begin = std::chrono::steady_clock::now();
  auto stopper = std::async(std::launch::async, [&] { orx_pipeline_stop(rig.pipeline); });
  ASSERT_EQ(stopper.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "stop hangs";
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  // The time is printed for information only; the only bound checked is the 10 seconds above.
  std::printf("stop with a stalled stream took %lld ms\n", static_cast<long long>(elapsed.count()));
  for (const auto& script : rig.scripts) {
    // Every worker read uses the same fixed timeout, which bounds how long stop must wait for a
    // stalled read to return.
    for (std::uint32_t timeout : script->timeouts_seen()) EXPECT_EQ(timeout, orx::kWorkerReadTimeoutMs);
    EXPECT_EQ(script->closes(), 1);
  }
  // The two frames waiting for the missing right frame are counted as incomplete at stop.
  EXPECT_EQ(rig.counters(), (Counters{.incomplete = 2}));
}

TEST(StrictPipeline, StartFailureClosesWhatWasOpened) {
  Rig rig(4);
  // The first two streams open and the third fails.
  rig.scripts[2]->fail_open(ORX_STATUS_NOT_FOUND);
  EXPECT_EQ(orx_pipeline_start(rig.pipeline), ORX_STATUS_NOT_FOUND);
  EXPECT_EQ(rig.scripts[0]->closes(), 1);
  EXPECT_EQ(rig.scripts[1]->closes(), 1);
  // Only streams that opened are closed again; the one that failed to open is not.
  EXPECT_EQ(rig.scripts[2]->closes(), 0);
  orx_frameset* set = nullptr;
  // A failed start leaves the pipeline not started.
  EXPECT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 0, &set), ORX_STATUS_BUSY);
  EXPECT_EQ(orx_pipeline_start(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "pipeline is null");
}

TEST(StrictPipeline, FrameSetMembersAndReferences) {
  Rig rig(4);
  rig.start();
  rig.feed_set(42);
  orx_frameset* set = nullptr;
  ASSERT_EQ(orx_pipeline_wait_frameset(rig.pipeline, 1000, &set), ORX_STATUS_OK);
  // Empties the separate frame queue, so the only references left are the FrameSet's and the ones
  // taken below.
  rig.drain_frames();

  struct Case {
    std::uint32_t kind;
    orx_status status;
    const char* text;
  } cases[] = {
      {kDepth, ORX_STATUS_OK, nullptr},
      {kLeft, ORX_STATUS_OK, nullptr},
      {kRight, ORX_STATUS_OK, nullptr},
      {ORX_STREAM_KIND_PSEUDO_COLOR, ORX_STATUS_NOT_FOUND, "requested stream is not a member of this FrameSet"},
      {0, ORX_STATUS_NOT_FOUND, "requested stream is not a member of this FrameSet"},
  };
  std::vector<orx_frame*> held;
  for (const auto& c : cases) {
    // A non-null sentinel shows whether a failed lookup really writes nullptr to the output.
    orx_frame* frame = reinterpret_cast<orx_frame*>(1);
    EXPECT_EQ(orx_frameset_get_frame(set, c.kind, &frame), c.status) << c.kind;
    if (c.text) {
      EXPECT_EQ(frame, nullptr);
      EXPECT_STREQ(orx_get_last_error(), c.text);
    } else {
      auto info = orx::test::blank_record<orx_frame_info>();
      ASSERT_EQ(orx_frame_get_info(frame, &info), ORX_STATUS_OK);
      EXPECT_EQ(info.profile.stream_kind, c.kind);
      held.push_back(frame);
    }
  }
  EXPECT_EQ(orx_frameset_get_frame(nullptr, kLeft, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "FrameSet or output frame is null");
  // Members outlive the FrameSet and the pipeline; AddressSanitizer checks the last release.
  orx_frameset_release(set);
  // The field is cleared so the Rig destructor does not destroy the handle again.
  orx_pipeline_destroy(rig.pipeline);
  rig.pipeline = nullptr;
  for (orx_frame* frame : held) {
    // Each held frame must stay readable after the FrameSet and the pipeline that produced it are
    // gone.
    EXPECT_EQ(orx_frame_get_size(frame), 16u);
    orx_frame_release(frame);
  }
}

// Record rules: version must be 1 and size at least 56. A larger size is accepted, but only the
// first 56 bytes are filled.
TEST(StrictPipeline, StatisticsRecordRules) {
  Rig rig(4);
  struct Case {
    std::uint32_t size, version;
    orx_status status;
  } cases[] = {{56, 1, ORX_STATUS_OK},
               {80, 1, ORX_STATUS_OK},
               {55, 1, ORX_STATUS_INVALID_ARGUMENT},
               {56, 2, ORX_STATUS_INVALID_ARGUMENT}};
  for (const auto& c : cases) {
    std::uint8_t buffer[80];
    // The fill byte marks every byte the call does not write.
    std::memset(buffer, 0xCC, sizeof buffer);
    // The first word is the record size and the next is the version, matching the layout
    // counters() uses.
    std::memcpy(buffer, &c.size, 4);
    std::memcpy(buffer + 4, &c.version, 4);
    auto* record = reinterpret_cast<orx_pipeline_statistics*>(buffer);
    EXPECT_EQ(orx_pipeline_get_statistics(rig.pipeline, record), c.status) << c.size << "/" << c.version;
    std::uint32_t size_word;
    std::memcpy(&size_word, buffer, 4);
    // The size word is never rewritten, on success or on failure.
    EXPECT_EQ(size_word, c.size);
    if (c.status == ORX_STATUS_OK) {
      EXPECT_EQ(record->version, 1u);
      EXPECT_EQ(record->emitted, 0u);
      // Byte 56 is the first byte past the version-1 record, so a larger caller buffer keeps its
      // tail.
      EXPECT_EQ(buffer[56], 0xCC);  // the caller's tail stays untouched
    } else {
      EXPECT_STREQ(orx_get_last_error(), "pipeline statistics output is invalid");
      // On rejection, nothing after the size and version words is written.
      EXPECT_EQ(buffer[8], 0xCC);
    }
  }
}

}  // namespace
