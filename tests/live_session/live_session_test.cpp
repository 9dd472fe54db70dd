// The live session over a scripted frame source: ids and lifecycle, the acquisition thread's
// validation, frame-set and stream-frame reads, statistics, and the subscribers' frames.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "live_session/live_commands.h"
#include "live_session/live_replies.h"
#include "live_session/scripted_source.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace orx::depth_rendering;
using namespace orx::live_session;
using orx::live_session::testing::ScriptedSource;

using orx::test::wait_until;

// Records a non-fatal failure carrying the error's text when the result holds an error, then still
// reads value() so the test continues to the next check.
template <class T>
const T& value(const LiveResult<T>& r) {
  if (!r) ADD_FAILURE() << r.error().text();
  return r.value();
}

// Expects an error result and returns its kind for comparison; calling it on a success records a
// failure before reading error().
template <class T>
LiveErrorKind kind(const LiveResult<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.error().kind;
}

using orx::live_session::testing::depth_selection;

// Each start pushes a fresh scripted source, so source() always means the newest session's source
// while older ones stay inspectable through sources.
class LiveSessionTest : public ::testing::Test {
 public:
  LiveSessionSlot slot;
  // Keeps every source's shared state alive past its session, so a test can still check destroyed
  // on a session that start already stopped.
  std::vector<std::shared_ptr<ScriptedSource::Shared>> sources;

  std::string start(StrictSessionSelection selection = depth_selection()) {
    sources.push_back(std::make_shared<ScriptedSource::Shared>());
    // The source is moved into the session; the test keeps only the shared state the scripted
    // source reads and writes.
    auto r = spawn_acquisition_thread(slot, selection, std::make_unique<ScriptedSource>(sources.back()));
    return value(r);
  }
  ScriptedSource::Shared& source() { return *sources.back(); }
  // Appends under the source's mutex and then notifies changed, so an acquisition thread waiting
  // on the source wakes and takes the frame.
  void push_frame(StreamFrameData f) {
    std::lock_guard<std::mutex> lock(source().mutex);
    source().frames.push_back(std::move(f));
    source().changed.notify_all();
  }
  void push_frame_set(LiveFrameSet s) {
    std::lock_guard<std::mutex> lock(source().mutex);
    source().frame_sets.push_back(std::move(s));
    source().changed.notify_all();
  }
  // Looks up by id through the same path as commands, so a failed lookup shows its error text in
  // the test output.
  std::shared_ptr<LiveSession> session(const std::string& id) { return value(live_session_for_id(slot, id)); }
  std::optional<std::string> worker_error(const std::string& id) {
    // Reads the worker's error through the statistics lock, the same place the statistics reply
    // takes workerError from.
    return (*session(id)->statistics->lock_unless_poisoned())->worker_error;
  }
  // Stops whatever session remains so no acquisition thread outlives the test.
  void TearDown() override { stop_current_live_session(slot); }
};

// Ids count up from 1 and a stopped or replaced id never comes back; comparing them as text means
// "02" and "+2" do not name session 2.
TEST_F(LiveSessionTest, IdsAreNeverReusedAndComparedAsText) {
  EXPECT_EQ(kind(live_session_for_id(slot, "1")), LiveErrorKind::NotActive);
  EXPECT_EQ(start(), "1");
  auto first_source = sources.back();
  EXPECT_EQ(start(), "2");  // the running session is stopped first
  EXPECT_TRUE(first_source->destroyed);
  EXPECT_EQ(kind(live_session_for_id(slot, "1")), LiveErrorKind::Replaced);
  // Session 2 is running, yet "02" answers Replaced, since ids are compared as text.
  EXPECT_EQ(kind(live_session_for_id(slot, "02")), LiveErrorKind::Replaced);
  EXPECT_EQ(kind(live_session_for_id(slot, "+2")), LiveErrorKind::Replaced);

  // A stop with a non-matching id returns the replaced error and leaves the running session and
  // its source untouched.
  auto err = stop_live_session(slot, "02", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "LIVE_SESSION_REPLACED");
  EXPECT_FALSE(source().destroyed);  // still running
  // A matching stop returns no error and destroys the source exactly once.
  EXPECT_FALSE(stop_live_session(slot, "2", {}));
  EXPECT_TRUE(source().destroyed);
  EXPECT_EQ(source().destroy_calls, 1);
  // Stopping the same id again finds the slot empty and answers not started.
  EXPECT_EQ(stop_live_session(slot, "2", {})->code, "LIVE_SESSION_NOT_STARTED");
  EXPECT_EQ(start(), "3");
}

// The acquisition spawn repeats the selection checks itself and destroys the source it was handed
// even when it refuses to start.
TEST_F(LiveSessionTest, SelectionIsCheckedAgainAndTheSourceDestroyed) {
  struct Case {
    const char* name;
    uint32_t primary;
    uint64_t p, l, r;
    std::string text;
  };
  // Stream 2 is not an allowed primary; the other rows repeat an index among primary, left and
  // right (1,1 and 3,3).
  const Case cases[] = {
      {"primary 2", 2, 0, 1, 2, "invalid strict session selection: primary must be Depth or Pseudo Color"},
      {"left equals right", 1, 0, 1, 1, "invalid strict session selection: profile indices must be distinct"},
      {"primary equals left", 4, 3, 3, 5, "invalid strict session selection: profile indices must be distinct"},
  };
  for (const Case& c : cases) {
    auto shared = std::make_shared<ScriptedSource::Shared>();
    StrictSessionSelection s = depth_selection();
    s.primary_stream_id = c.primary;
    s.primary_profile_index = c.p;
    s.left_profile_index = c.l;
    s.right_profile_index = c.r;
    auto r = spawn_acquisition_thread(slot, s, std::make_unique<ScriptedSource>(shared));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_EQ(map_live_session_error(r.error()).code, "LIVE_SESSION_INVALID_SELECTION");
    // The source is destroyed on the failure path, not leaked.
    EXPECT_TRUE(shared->destroyed) << c.name;
  }
  EXPECT_EQ(start(), "1");  // failed checks take no id
}

// Covers the frame-set poll's "newer than" rule, member byte reads, and the consumerReplaced
// count.
TEST_F(LiveSessionTest, FrameSetPollsAndReads) {
  const std::string id = start();
  // Before any frame set arrives a poll returns an empty optional, not an error.
  EXPECT_FALSE(value(poll_live_frame_set(slot, id, std::nullopt)));
  // Reading from a frame set id that is not the latest answers FrameSetReplaced, even when no set
  // exists yet.
  EXPECT_EQ(kind(get_live_frame_set_member_bytes(slot, id, "5", 1)), LiveErrorKind::FrameSetReplaced);

  push_frame_set(orx::live_session::testing::depth_frame_set(5));
  ASSERT_TRUE(wait_until([&] { return value(poll_live_frame_set(slot, id, std::nullopt)).has_value(); }));
  // The reply gives ids and the native timestamp as strings; set 5 carries timestamp 5000 and
  // three members.
  const auto reply = frame_set_reply(*value(poll_live_frame_set(slot, id, std::nullopt)));
  EXPECT_EQ(reply["sessionId"], id);
  EXPECT_EQ(reply["frameSetId"], "5");
  EXPECT_EQ(reply["nativeTimestampUs"], "5000");
  ASSERT_EQ(reply["members"].size(), 3u);
  EXPECT_EQ(
      reply["members"][0].dump(),
      R"({"streamId":1,"formatId":1,"width":4,"height":2,"strideBytes":8,"mediaType":"depth16le","dataSize":16})");
  EXPECT_EQ(reply["members"][1]["mediaType"], "image/jpeg");
  // A poll given the id it last saw gets nothing; any other id, including an empty or older one,
  // gets the latest set.
  EXPECT_FALSE(value(poll_live_frame_set(slot, id, std::string_view("5"))));
  EXPECT_TRUE(value(poll_live_frame_set(slot, id, std::string_view(""))));
  EXPECT_TRUE(value(poll_live_frame_set(slot, id, std::string_view("4"))));

  EXPECT_EQ(value(get_live_frame_set_member_bytes(slot, id, "5", 3)), orx::live_session::testing::jpeg_bytes(3));
  // Stream 4 is not among the members of set 5, so its bytes answer MemberMissing.
  EXPECT_EQ(kind(get_live_frame_set_member_bytes(slot, id, "5", 4)), LiveErrorKind::MemberMissing);
  EXPECT_EQ(map_live_session_error(live_error(LiveErrorKind::MemberMissing)).code, "LIVE_FRAME_SET_MEMBER_MISSING");
  // "05" is not the text "5", so the set counts as replaced.
  EXPECT_EQ(kind(get_live_frame_set_member_bytes(slot, id, "05", 1)), LiveErrorKind::FrameSetReplaced);
  // Polling with another session's id answers Replaced.
  EXPECT_EQ(kind(poll_live_frame_set(slot, "9", std::nullopt)), LiveErrorKind::Replaced);

  // With nobody polling, every replaced frame set counts as consumerReplaced.
  push_frame_set(orx::live_session::testing::depth_frame_set(6));
  // Set 5 was polled, so only set 6, replaced by 7 before anyone polled it, is counted:
  // consumerReplaced becomes 1.
  push_frame_set(orx::live_session::testing::depth_frame_set(7));
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["consumerReplaced"] == "1"; }));
  // After sets 6 and 7 the old set 5 can no longer be read.
  EXPECT_EQ(kind(get_live_frame_set_member_bytes(slot, id, "5", 1)), LiveErrorKind::FrameSetReplaced);
}

// The Depth16 member is 4 wide and 2 high with an 8-byte stride, read little-endian: pixel (3, 1)
// sits at byte 1 * 8 + 3 * 2 = 14.
TEST_F(LiveSessionTest, DepthSampleAtBounds) {
  const std::string id = start();
  auto set = orx::live_session::testing::depth_frame_set(8);
  StreamFrameData& d = set.members[0];
  d.bytes[0] = 0xFF;  // (0, 0) = 65535
  d.bytes[1] = 0xFF;
  d.bytes[14] = 0x2A;  // (3, 1) = 42
  d.bytes[15] = 0x00;
  push_frame_set(std::move(set));
  ASSERT_TRUE(wait_until([&] { return value(poll_live_frame_set(slot, id, std::nullopt)).has_value(); }));
  struct Case {
    uint32_t x, y;
    std::optional<std::string> reply;
    LiveErrorKind error;
  };
  // 65535 is reported as invalid, while 42 and 1000 are valid; x 4 and y 2 lie just past the 4 x 2
  // bounds, and the uint32 maximum must be rejected too, not wrap into range.
  const Case cases[] = {
      {0, 0, R"({"frameSetId":"8","x":0,"y":0,"millimeters":65535,"valid":false})", {}},
      {3, 1, R"({"frameSetId":"8","x":3,"y":1,"millimeters":42,"valid":true})", {}},
      {1, 0, R"({"frameSetId":"8","x":1,"y":0,"millimeters":1000,"valid":true})", {}},
      {4, 0, std::nullopt, LiveErrorKind::SampleOutOfRange},
      {0, 2, std::nullopt, LiveErrorKind::SampleOutOfRange},
      {4294967295u, 4294967295u, std::nullopt, LiveErrorKind::SampleOutOfRange},
  };
  for (const Case& c : cases) {
    auto r = sample_live_frame_set_depth(slot, id, "8", c.x, c.y);
    if (c.reply) {
      EXPECT_EQ(depth_sample_reply(value(r)).dump(), *c.reply);
    } else {
      EXPECT_EQ(kind(r), c.error) << c.x << "," << c.y;
    }
  }
}

// With stream 4 as primary the set holds no Depth16 member and no stream 1.
TEST_F(LiveSessionTest, PseudoColourSessionHasNoDepth) {
  StrictSessionSelection s = depth_selection();
  s.primary_stream_id = 4;
  const std::string id = start(s);
  LiveFrameSet set{3,
                   {orx::live_session::testing::ir_frame(4, 3), orx::live_session::testing::ir_frame(2, 3),
                    orx::live_session::testing::ir_frame(3, 3)}};
  set.members[0].format_id = 6;
  push_frame_set(std::move(set));
  ASSERT_TRUE(wait_until([&] { return value(poll_live_frame_set(slot, id, std::nullopt)).has_value(); }));
  // Both depth sampling and a stream 1 read answer MemberMissing, and neither ends the worker.
  EXPECT_EQ(kind(sample_live_frame_set_depth(slot, id, "3", 0, 0)), LiveErrorKind::MemberMissing);
  EXPECT_EQ(kind(get_live_frame_set_member_bytes(slot, id, "3", 1)), LiveErrorKind::MemberMissing);
  EXPECT_FALSE(worker_error(id));
}

// Each bad input ends the acquisition thread, destroys the source and leaves the failure's text in
// the statistics.
TEST_F(LiveSessionTest, WorkerFailuresEndTheThreadWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(LiveSessionTest&)> feed;
    std::string text;
  };
  // Three bytes are too short for a JPEG envelope.
  auto short_jpeg = [](LiveSessionTest& t) {
    auto f = orx::live_session::testing::ir_frame(2, 1);
    f.bytes = {0xFF, 0xD8, 0xD9};
    t.push_frame(std::move(f));
  };
  // A 4-pixel Depth16 row needs 4 * 2 = 8 bytes, so a stride of 7 cannot hold it.
  auto narrow_depth = [](LiveSessionTest& t) {
    auto f = orx::live_session::testing::depth_frame(1);
    f.stride_bytes = 7;
    t.push_frame(std::move(f));
  };
  auto huge_depth = [](LiveSessionTest& t) {
    auto f = orx::live_session::testing::depth_frame(1);
    f.stride_bytes = 0x80000000u;  // stride x height is 2^32: a 32-bit product would read 0
    f.height = 2;
    f.bytes.clear();
    t.push_frame(std::move(f));
  };
  // The source reports a native failure instead of a frame; its text becomes the worker error
  // unchanged.
  auto unplugged = [](LiveSessionTest& t) {
    std::lock_guard<std::mutex> lock(t.source().mutex);
    t.source().frame_failure = "native stream failed while waiting for a frame";
    t.source().changed.notify_all();
  };
  // Clearing every sync flag leaves the frame without device sync metadata.
  auto no_sync = [](LiveSessionTest& t) {
    auto f = orx::live_session::testing::depth_frame(1);
    f.sync_flags = 0;
    t.push_frame(std::move(f));
  };
  // One member carries sync id 3 while the set is 4, so the set is incomplete or repeated.
  auto mismatched_set = [](LiveSessionTest& t) {
    auto s = orx::live_session::testing::depth_frame_set(4);
    s.members[2].sync_id = 3;
    t.push_frame_set(std::move(s));
  };
  // Swapping the two infrared members puts each in the other's selected role.
  auto wrong_role = [](LiveSessionTest& t) {
    auto s = orx::live_session::testing::depth_frame_set(4);
    std::swap(s.members[1], s.members[2]);
    t.push_frame_set(std::move(s));
  };
  // Format 3 is not a format the session accepts for its depth member.
  auto depth_as_rgb = [](LiveSessionTest& t) {
    auto f = orx::live_session::testing::depth_frame(1);
    f.format_id = 3;
    t.push_frame(std::move(f));
  };
  const Case cases[] = {
      {"three-byte JPEG", short_jpeg, "MJPEG member is shorter than a JPEG envelope"},
      {"stride below twice the width", narrow_depth, "Depth16 payload does not match its stride and geometry"},
      {"stride x height beyond 32 bits", huge_depth, "Depth16 payload does not match its stride and geometry"},
      {"unplugged mid-session", unplugged, "native stream failed while waiting for a frame"},
      {"no sync metadata", no_sync, "SDK returned a stream frame without device sync metadata"},
      {"member of another set", mismatched_set, "SDK returned an incomplete or repeated strict frame set"},
      {"members in the wrong roles", wrong_role,
       "SDK strict FrameSet member does not match its selected role or geometry"},
      {"depth in another format", depth_as_rgb, "SDK strict FrameSet member uses an unsupported Corvel format"},
  };
  // Each case starts a new session; start stops the previous, already failed one before reusing
  // the slot.
  for (const Case& c : cases) {
    const std::string id = start();
    c.feed(*this);
    // Waiting for destroyed means the worker has ended and released its source.
    ASSERT_TRUE(wait_until([&] { return source().destroyed.load(); })) << c.name;
    EXPECT_EQ(worker_error(id), c.text) << c.name;
    // The same text also reaches the statistics reply as workerError.
    EXPECT_EQ(statistics_reply(value(get_live_session_statistics(slot, id)))["workerError"], c.text) << c.name;
    // The session stays in the slot until it is stopped; stopping it returns at once.
    EXPECT_FALSE(stop_live_session(slot, id, {})) << c.name;
  }
}

// The statistics reply has a fixed key order, copies the source's pipeline counters and counts the
// worker's own frames.
TEST_F(LiveSessionTest, StatisticsRefreshAndCounters) {
  const std::string id = start();
  auto stats = statistics_reply(value(get_live_session_statistics(slot, id)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "sessionId",       "emittedFrameSets",      "rejectedMetadata", "rejectedRepeated", "rejectedDuplicate",
      "droppedOverflow", "droppedIncomplete",     "consumerReplaced", "streamReplaced",   "streamFrames",
      "streamGateHeld",  "streamGateOverwritten", "streamPairs",      "streamUnpaired",   "streamRepeated",
      "streamPolls",     "workerRounds",          "workerFrames",     "workerError"};
  EXPECT_EQ(keys, want);
  {
    std::lock_guard<std::mutex> lock(source().mutex);
    source().counters.emitted_frame_sets = 12;
    source().counters.dropped_overflow = 3;
  }
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["emittedFrameSets"] == "12"; }));
  // A depth frame and both infrared frames share sync id 1 and form one pair; the fourth is a
  // repeated depth frame.
  push_frame(orx::live_session::testing::depth_frame(1));
  push_frame(orx::live_session::testing::ir_frame(2, 1));
  push_frame(orx::live_session::testing::ir_frame(3, 1));
  auto repeated = orx::live_session::testing::depth_frame(2);
  repeated.sync_flags |= kSyncFlagRepeated;
  push_frame(std::move(repeated));
  // The worker counts all 4 frames, but only 3 become stream frames; the repeat is counted apart
  // as streamRepeated.
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["workerFrames"] == "4"; }));
  stats = statistics_reply(value(get_live_session_statistics(slot, id)));
  EXPECT_EQ(stats["streamFrames"], "3");
  EXPECT_EQ(stats["streamPairs"], "1");
  EXPECT_EQ(stats["streamRepeated"], "1");
  // droppedOverflow is the source's counter, copied through unchanged.
  EXPECT_EQ(stats["droppedOverflow"], "3");
  EXPECT_TRUE(stats["workerError"].is_null());
}

// Covers stream-frame polls, the in-flight rule, token-checked fetches through the frame URI
// scheme, and rendered depth.
TEST_F(LiveSessionTest, StreamFramesThroughPollsFetchesAndTheScheme) {
  const std::string id = start();
  EXPECT_FALSE(value(poll_live_stream_frames(slot, id, std::nullopt, std::nullopt)));
  // An 8 x 8 depth frame, with 1500 as the depth value the render check below relies on.
  push_frame(orx::live_session::testing::depth_frame(1, 8, 8, 1500));
  push_frame(orx::live_session::testing::ir_frame(2, 1));
  push_frame(orx::live_session::testing::ir_frame(3, 1));
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["streamFrames"] == "3"; }));
  const auto reply = stream_frames_reply(*value(poll_live_stream_frames(slot, id, std::nullopt, std::nullopt)));
  ASSERT_EQ(reply["frames"].size(), 3u);
  EXPECT_EQ(reply["frames"][0]["streamId"], 1);
  // Frames with the same sync id report the same frameSetId; tokens count up across frames, so the
  // second frame's is "2".
  EXPECT_EQ(reply["frames"][0]["frameSetId"], reply["frames"][1]["frameSetId"]);
  EXPECT_EQ(reply["frames"][1]["token"], "2");
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply["frames"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"streamId", "frameSetId", "formatId", "width", "height", "strideBytes",
                                            "nativeSequence", "deviceTimestampUs", "syncFlags", "token", "mediaType",
                                            "dataSize"}));
  // Delivered frames stay in flight until fetched, so a second poll hands out nothing.
  EXPECT_FALSE(value(poll_live_stream_frames(slot, id, std::nullopt, std::nullopt)));  // all in flight

  DepthRenderWorkspace workspace;
  LiveFrameUriSource scheme(slot, workspace);
  // The path is "/session/stream" and t must be that stream's current token: t=2 fetches the JPEG,
  // t=1 answers 410.
  auto r = serve_frame_uri(scheme, "/" + id + "/2", "t=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, orx::live_session::testing::jpeg_bytes(2));
  EXPECT_EQ(serve_frame_uri(scheme, "/" + id + "/2", "t=1").status, 410);
  // The stream 3 frame holds token 3, so token 2 is stale there and reads as FrameSetReplaced.
  EXPECT_EQ(kind(live_stream_frame_bytes(slot, id, 3, "2")), LiveErrorKind::FrameSetReplaced);
  EXPECT_EQ(value(live_stream_frame_bytes(slot, id, 3, "3")), orx::live_session::testing::jpeg_bytes(3));

  // Rendered depth through the scheme: the same fetch bookkeeping, an "ORXR" payload.
  std::string palette = "%5B";
  // Builds a percent-encoded JSON array of 1024 numbers: every fourth is 255 and the rest are i /
  // 4, so palette entry k is (k, k, k, 255).
  for (int i = 0; i < 1024; ++i) palette += (i ? "%2C" : "") + std::to_string(i % 4 == 3 ? 255 : i / 4);
  palette += "%5D";
  // Percent-encoded JSON array [false,1000,2000,true,50,true,2,20]; the render uses 1000..2000 as
  // its depth range.
  const std::string options = "%5Bfalse%2C1000%2C2000%2Ctrue%2C50%2Ctrue%2C2%2C20%5D";
  r = serve_frame_uri(scheme, "/" + id + "/1", "t=1&options=" + options + "&palette=" + palette);
  ASSERT_EQ(r.status, 200);
  // The body is a 16-byte header followed by 4 bytes for each of the 8 x 8 pixels.
  ASSERT_EQ(r.body.size(), 16u + 8 * 8 * 4);
  EXPECT_EQ(std::string(r.body.begin(), r.body.begin() + 4), "ORXR");
  // 1500 is halfway through 1000..2000, which selects entry 128 of 256, whose first channel is
  // 128.
  EXPECT_EQ(r.body[16], 128);  // 1500 in 1000..2000: palette index 128
  // The depth frame was already fetched with token 1, so token 7 does not match and answers 410.
  EXPECT_EQ(serve_frame_uri(scheme, "/" + id + "/1", "t=7&options=" + options + "&palette=" + palette).status, 410);

  // A fetched stream gets its next frame on the next poll; the others stay in flight.
  push_frame(orx::live_session::testing::depth_frame(2, 8, 8, 1500));
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["streamFrames"] == "4"; }));
  const auto next = stream_frames_reply(*value(poll_live_stream_frames(slot, id, std::nullopt, std::nullopt)));
  // Only depth was fetched, so only depth receives its new frame, with token 4; the infrared
  // frames are still in flight.
  ASSERT_EQ(next["frames"].size(), 1u);
  EXPECT_EQ(next["frames"][0]["token"], "4");

  auto cloud = serve_frame_uri(scheme, "/" + id + "/pointcloud", "frame=1&decimation=1&minimum=0&maximum=0");
  // This session offers no point cloud: the scheme answers 410 and names POINT_CLOUD_UNAVAILABLE
  // in the body.
  EXPECT_EQ(cloud.status, 410);
  EXPECT_NE(std::string(cloud.body.begin(), cloud.body.end()).find("POINT_CLOUD_UNAVAILABLE"), std::string::npos);
  // Stream 2 counts one fetch: the t=2 success, not the stale t=1 attempt.
  EXPECT_EQ((*session(id)->stream_store->lock_unless_poisoned())->fetch_counts[2], 1u);
}

// A depth frame that the page never fetches (it skipped it, or its fetch failed with bad render options
// or a stale token) holds depth back for a few frames only; then the next poll hands out the newest
// frame, and the stream runs on. Infrared is fetched throughout and never held.
TEST_F(LiveSessionTest, ADepthFrameNeverFetchedDoesNotStopTheStream) {
  namespace t = orx::live_session::testing;
  const std::string options = "%5Bfalse%2C1000%2C2000%2Ctrue%2C50%2Ctrue%2C2%2C20%5D";
  struct Case {
    const char* name;
    const char* query;  // the failed fetch of the delivered depth frame, "" for none; {t} is its token
    int status;
  };
  // The first row never fetches; the others fail with 400 for too short an options array, or 410
  // for token 0.
  const Case cases[] = {
      {"skipped", "", 0},
      {"bad render options", "t={t}&options=%5Bfalse%5D&palette=turbo", 400},
      {"stale token", "t=0&options={o}&palette=turbo", 410},
  };
  for (const Case& c : cases) {
    // A new session for each case gives every case its own tokens and counters starting fresh.
    const std::string id = start();
    DepthRenderWorkspace workspace;
    LiveFrameUriSource scheme(slot, workspace);
    // sync numbers each pushed depth frame and published counts the streamFrames the session
    // should report.
    uint64_t sync = 0, published = 0;
    const auto publish_depth = [&] {
      push_frame(t::depth_frame(++sync, 8, 8, 1500));
      const std::string count = std::to_string(++published);
      // Waiting for streamFrames makes sure the worker has taken the frame before the next poll.
      ASSERT_TRUE(wait_until(
          [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["streamFrames"] == count; }));
    };
    const auto poll_depth = [&] {
      // Only streams 1, 2 and 3 are polled; an empty optional result becomes an empty array.
      auto r = value(poll_live_stream_frames(slot, id, std::vector<uint32_t>{1, 2, 3}, std::nullopt));
      return r ? stream_frames_reply(*r)["frames"] : nlohmann::ordered_json::array();
    };
    publish_depth();
    const auto first = poll_depth();
    ASSERT_EQ(first.size(), 1u) << c.name;
    std::string query = c.query;
    // {t} becomes the delivered frame's own token, so the options, not the token, are what the 400
    // case gets wrong.
    if (auto at = query.find("{t}"); at != std::string::npos) {
      query.replace(at, 3, std::string(first[0]["token"]));
    }
    if (auto at = query.find("{o}"); at != std::string::npos) {
      query.replace(at, 3, options);
    }
    if (!query.empty()) {
      EXPECT_EQ(serve_frame_uri(scheme, "/" + id + "/1", query).status, c.status) << c.name;
    }

    nlohmann::ordered_json next = nlohmann::ordered_json::array();
    // Depth must come back within kDeliveryLeaseFrames new frames; the loop stops at the first
    // poll that returns one.
    for (uint64_t i = 0; i < kDeliveryLeaseFrames && next.empty(); ++i) {
      publish_depth();
      next = poll_depth();
    }
    EXPECT_EQ(next.size(), 1u) << c.name << ": depth stopped after the unfetched frame";
    if (next.size() == 1u) {
      // The frame handed out is the newest pushed, not the one that was held back.
      EXPECT_EQ(next[0]["frameSetId"], std::to_string(sync)) << c.name;
      const std::string good = "t=" + std::string(next[0]["token"]) + "&options=" + options + "&palette=turbo";
      EXPECT_EQ(serve_frame_uri(scheme, "/" + id + "/1", good).status, 200) << c.name;
      publish_depth();
      EXPECT_EQ(poll_depth().size(), 1u) << c.name << ": a fetched frame frees the stream at once";
    }
    // A successful stop returns no error and frees the slot for the next case.
    ASSERT_FALSE(stop_current_live_session(slot));
  }
}

// A poll given a wait answers what arrives while it waits: a frame set after the one seen, a stream frame
// once the previous one was fetched, or null at once when the session stops. The waits here are far
// longer than any test runs, so only the awaited change can end them.
TEST_F(LiveSessionTest, PollsWaitForTheNextFrame) {
  using std::chrono::minutes;
  namespace t = orx::live_session::testing;
  const std::string id = start();
  // Its waiting() count shows when a poll is blocked, so each change below is pushed only after
  // the poll is waiting for it.
  auto changes = session(id)->changes;
  push_frame_set(t::depth_frame_set(5));
  ASSERT_TRUE(wait_until([&] { return value(poll_live_frame_set(slot, id, std::nullopt)).has_value(); }));

  // Runs on its own thread because it blocks until a frame set other than 5 arrives, for up to a
  // minute.
  auto next_set = std::async(std::launch::async, [&] { return poll_live_frame_set(slot, id, "5", minutes(1)); });
  ASSERT_TRUE(wait_until([&] { return changes->waiting() == 1; }));
  push_frame_set(t::depth_frame_set(6));
  EXPECT_EQ(frame_set_reply(*value(next_set.get()))["frameSetId"], "6");

  // Depth's frame is delivered and not yet fetched: a newer one waits for the fetch.
  push_frame(t::depth_frame(6));
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["streamFrames"] == "1"; }));
  const auto first =
      stream_frames_reply(*value(poll_live_stream_frames(slot, id, std::vector<uint32_t>{1}, std::nullopt)));
  // Frame 7 arrives while frame 6 is delivered and unfetched, so a poll for stream 1 must block.
  push_frame(t::depth_frame(7));
  ASSERT_TRUE(wait_until(
      [&] { return statistics_reply(value(get_live_session_statistics(slot, id)))["streamFrames"] == "2"; }));
  auto next_frame = std::async(std::launch::async, [&] {
    return poll_live_stream_frames(slot, id, std::vector<uint32_t>{1}, std::nullopt, minutes(1));
  });
  ASSERT_TRUE(wait_until([&] { return changes->waiting() == 1; }));
  // Looking up frame 6 by its token counts as its fetch, which frees stream 1 and wakes the
  // blocked poll with frame 7.
  ASSERT_TRUE(find_live_stream_frame(slot, id, 1, std::string(first["frames"][0]["token"])).ok());
  const auto delivered = stream_frames_reply(*value(next_frame.get()));
  EXPECT_EQ(delivered["frames"][0]["frameSetId"], "7");
  EXPECT_EQ(statistics_reply(value(get_live_session_statistics(slot, id)))["streamPolls"],
            "2");  // one per call, not per look

  // Waits on set 6, which stays the latest, so only the stop can end this poll.
  auto stopped = std::async(std::launch::async, [&] { return poll_live_frame_set(slot, id, "6", minutes(1)); });
  ASSERT_TRUE(wait_until([&] { return changes->waiting() == 1; }));
  ASSERT_FALSE(stop_current_live_session(slot));
  const auto answer = stopped.get();
  // A stop may answer either an error or an empty result; what it must never do is hand back a
  // frame set.
  EXPECT_TRUE(!answer.ok() || !answer.value().has_value());
}

// A poll holds its session while it waits, but a session that leaves the slot meanwhile must not
// answer for it: the poll answers what a lookup of its id answers by then.
TEST_F(LiveSessionTest, APollWhoseSessionLeavesTheSlotMidWaitAnswersAsALookup) {
  namespace t = orx::live_session::testing;
  struct Case {
    const char* name;
    std::function<void(LiveSessionTest&)> leave;
    // The error kinds a lookup of the old id may answer once the session has left the slot.
    std::set<LiveErrorKind> answers;
  };
  const Case cases[] = {
      {"stopped",
       [](LiveSessionTest& f) { ASSERT_FALSE(stop_current_live_session(f.slot)); },
       {LiveErrorKind::NotActive}},
      // The old thread's end wakes the poll; the new session may or may not be in the slot yet.
      {"replaced", [](LiveSessionTest& f) { f.start(); }, {LiveErrorKind::NotActive, LiveErrorKind::Replaced}},
  };
  for (const Case& c : cases) {
    const std::string id = start();
    auto changes = session(id)->changes;
    push_frame_set(t::depth_frame_set(5));
    ASSERT_TRUE(wait_until([&] { return value(poll_live_frame_set(slot, id, std::nullopt)).has_value(); })) << c.name;
    auto waiting =
        std::async(std::launch::async, [&] { return poll_live_frame_set(slot, id, "5", std::chrono::minutes(1)); });
    // The poll must be blocked holding its session before that session leaves the slot.
    ASSERT_TRUE(wait_until([&] { return changes->waiting() == 1; })) << c.name;
    c.leave(*this);
    const auto answer = waiting.get();
    // An answer of success would mean the departed session answered for the poll.
    ASSERT_FALSE(answer.ok()) << c.name << ": answered a frame set or nothing";
    EXPECT_TRUE(c.answers.contains(answer.error().kind)) << c.name;
  }
}

// A consumer that keeps what it is handed, as the recorder and the accuracy probe do.
struct KeepingSink : FrameSink {
  std::mutex mutex;
  std::vector<SharedFrameSet> frame_sets;
  std::vector<StreamFramePtr> frames;
  void on_frame_set(const SharedFrameSet& set) override {
    std::lock_guard<std::mutex> hold(mutex);
    frame_sets.push_back(set);
  }
  void on_frame(const StreamFramePtr& frame) override {
    std::lock_guard<std::mutex> hold(mutex);
    frames.push_back(frame);
  }
  std::size_t counts() {
    std::lock_guard<std::mutex> hold(mutex);
    // Packs both counts into one number: 3001 means 3 frame sets and 1 frame, valid while frames
    // stay under 1000.
    return frame_sets.size() * 1000 + frames.size();
  }
};

TEST_F(LiveSessionTest, SubscribersShareEveryFrameUntilTheyLetGo) {
  const std::string id = start();
  auto first = std::make_shared<KeepingSink>();
  auto second = std::make_shared<KeepingSink>();
  // Subscriptions are values; the second sits in an optional so reset can end it while the first
  // stays.
  Subscription held_first = session(id)->subscribe(first);
  std::optional<Subscription> held_second(session(id)->subscribe(second));
  EXPECT_TRUE(held_first.active());

  for (uint64_t i = 1; i <= 3; ++i) push_frame_set(orx::live_session::testing::depth_frame_set(i));
  auto repeated = orx::live_session::testing::depth_frame(9);
  repeated.sync_flags |= kSyncFlagRepeated;
  push_frame(repeated);  // repeats reach subscribers too; they decide what to skip
  // Three frame sets and one lone repeated frame reach both sinks: counts 3001 each.
  ASSERT_TRUE(wait_until([&] { return first->counts() == 3001 && second->counts() == 3001; }));
  {
    std::lock_guard<std::mutex> hold(first->mutex);
    EXPECT_EQ(first->frame_sets[0]->frame_set_id, 1u);
    EXPECT_EQ(first->frame_sets[2]->frame_set_id, 3u);
    EXPECT_EQ(first->frames[0]->sync_id, 9u);
    // One frame set, shared by every subscriber and the session's latest: nobody copied its bytes.
    EXPECT_EQ(first->frame_sets[2], second->frame_sets[2]);
    EXPECT_EQ(first->frame_sets[2], value(latest_live_frame_set(slot, id)));
    EXPECT_EQ(first->frame_sets[2]->members[0].bytes.data(), second->frame_sets[2]->members[0].bytes.data());
  }

  // Once a subscription is let go nothing more reaches its sink; the other still receives.
  held_second.reset();
  push_frame_set(orx::live_session::testing::depth_frame_set(4));
  ASSERT_TRUE(wait_until([&] { return first->counts() == 4001; }));
  // Set 4 reached only the first sink; the second still shows 3001.
  EXPECT_EQ(second->counts(), 3001u);

  // A subscription outliving its session is harmless.
  EXPECT_FALSE(stop_live_session(slot, id, {}));
  held_first.unsubscribe();
  EXPECT_FALSE(held_first.active());
}

// A seeded subscriber starts with the newest set published before it and then takes every later one:
// subscribing while the producer publishes leaves no gap between the seed and what follows, and no set
// twice. Without a set published yet, the first set is the first call.
TEST(FrameSinksSeed, SeedAndWhatFollowsMeetWithoutGapOrRepeat) {
  // Uses the sink list on its own, with no session or acquisition thread.
  auto sinks = std::make_shared<FrameSinks>();
  auto early = std::make_shared<KeepingSink>();
  // Subscribed before anything was published, so it gets no seed and its first call is set 1.
  Subscription held_early = sinks->subscribe(early, Seed::Latest);
  EXPECT_EQ(early->counts(), 0u);  // nothing published: nothing to seed with

  constexpr uint64_t kSets = 3000;
  std::atomic<uint64_t> published{0};
  // Publishes 3000 sets with ids 1 to 3000 while the main thread subscribes.
  std::thread producer([&] {
    for (uint64_t i = 1; i <= kSets; ++i) {
      auto set = std::make_shared<LiveFrameSet>();
      set->frame_set_id = i;
      sinks->publish_frame_set(set);
      published.store(i);
    }
  });
  std::vector<std::pair<std::shared_ptr<KeepingSink>, Subscription>> late;
  // Each late sink subscribes once at least that many sets are published; its seed may be a later
  // set if more were published meanwhile.
  for (uint64_t after : {1u, 500u, 1500u}) {
    while (published.load() < after) std::this_thread::yield();
    auto sink = std::make_shared<KeepingSink>();
    late.emplace_back(sink, sinks->subscribe(sink, Seed::Latest));
  }
  producer.join();

  {
    std::lock_guard<std::mutex> hold(early->mutex);
    ASSERT_EQ(early->frame_sets.size(), kSets);
    EXPECT_EQ(early->frame_sets.front()->frame_set_id, 1u);
  }
  for (auto& [sink, subscription] : late) {
    std::lock_guard<std::mutex> hold(sink->mutex);
    ASSERT_FALSE(sink->frame_sets.empty());
    const uint64_t first = sink->frame_sets.front()->frame_set_id;
    EXPECT_GE(first, 1u);
    // Starting at id first, exactly kSets - first + 1 sets must arrive, e.g. 2501 for a seed of
    // 500, each id once in order.
    ASSERT_EQ(sink->frame_sets.size(), kSets - first + 1) << "seeded with " << first;
    for (std::size_t k = 0; k < sink->frame_sets.size(); ++k)
      EXPECT_EQ(sink->frame_sets[k]->frame_set_id, first + k) << "seeded with " << first;
  }
}

// The stop asks the recording callback first; a refusal returns its error and leaves the session
// running.
TEST_F(LiveSessionTest, StopRecordingFailureKeepsTheSessionRunning) {
  const std::string id = start();
  std::vector<std::string> asked;
  auto refusing = [&](std::string_view sid) -> std::optional<CommandErrorRecord> {
    // The callback receives the id of the session being stopped.
    asked.emplace_back(sid);
    return command_error_with_message("RECORDING_SESSION_REPLACED", "record",
                                      "recording belongs to a replaced live session");
  };
  auto err = stop_live_session(slot, id, refusing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, "RECORDING_SESSION_REPLACED");
  EXPECT_EQ(asked, std::vector<std::string>{id});
  EXPECT_FALSE(source().destroyed);
  // A callback returning an empty optional lets the stop proceed and return no error.
  EXPECT_FALSE(stop_live_session(slot, id, [](std::string_view) { return std::optional<CommandErrorRecord>{}; }));
}

// The trace writes only while ORX_LIVE_TRACE is set, at most one line per second of its clock.
TEST_F(LiveSessionTest, TraceWritesOneLinePerSecond) {
  const std::string id = start();
  // The trace's clock stands still unless the test moves it on.
  auto now = std::chrono::steady_clock::now();
  // The clock returns now, which only the test moves, so the one-second window is exact.
  LiveTrace trace([&] { return now; });
  auto write = [&](std::vector<std::string>& lines) {
    trace.write(*session(id), [&](const std::string& l) { lines.push_back(l); });
  };
  std::vector<std::string> lines;
  // Without the variable, writes produce no line at all.
  for (int i = 0; i < 5; ++i) write(lines);
  EXPECT_EQ(lines.size(), 0u) << "not asked for";
  ::setenv("ORX_LIVE_TRACE", "", 1);
  for (int i = 0; i < 5; ++i) write(lines);
  ::unsetenv("ORX_LIVE_TRACE");
  ASSERT_EQ(lines.size(), 1u);  // set, even to nothing: the first line, then none within the second
  // 999 ms after the first line the window is still closed, so this write adds nothing.
  now += std::chrono::milliseconds(999);
  ::setenv("ORX_LIVE_TRACE", "1", 1);
  write(lines);
  EXPECT_EQ(lines.size(), 1u);
  // At exactly 1000 ms the window reopens: five writes give one line.
  now += std::chrono::milliseconds(1);
  lines.clear();
  for (int i = 0; i < 5; ++i) write(lines);
  ::unsetenv("ORX_LIVE_TRACE");
  ASSERT_EQ(lines.size(), 1u);
  // A fresh session's line shows every counter at zero and error None.
  EXPECT_EQ(lines[0],
            "[live] sets 0 | frames 0 | pairs 0 | unpaired 0 | repeated 0 | held 0 | overwritten 0 | replaced 0 | "
            "polls 0 | overflow 0 | taken d0 l0 r0 | error None\n");
  now += std::chrono::seconds(1);
  **session(id)->statistics->lock_unless_poisoned() =
      LiveSessionStatistics{std::nullopt, std::string("bad \"frame\"\n"), 0, 0, 0};
  ::setenv("ORX_LIVE_TRACE", "1", 1);
  lines.clear();
  write(lines);
  ::unsetenv("ORX_LIVE_TRACE");
  ASSERT_EQ(lines.size(), 1u);
  // The error is printed as Some("...") with the quote and newline escaped, so the line stays on
  // one line.
  EXPECT_NE(lines[0].find("| error Some(\"bad \\\"frame\\\"\\n\")\n"), std::string::npos) << lines[0];
}

// Each session keeps its own once-a-second rule: the line of a session just started is not held back
// because the session before it wrote one.
TEST_F(LiveSessionTest, ANewSessionTracesItsFirstPollAtOnce) {
  ::setenv("ORX_LIVE_TRACE", "1", 1);
  // Unsets the variable on scope exit, even when an assertion returns early.
  struct Unset {
    ~Unset() { ::unsetenv("ORX_LIVE_TRACE"); }
  } unset;
  for (int round = 0; round < 2; ++round) {
    const std::string id = start();
    std::vector<std::string> lines;
    // Three calls per session give one line each time: the second session's first call is not held
    // back by the first session's line.
    for (int i = 0; i < 3; ++i) trace_live_session(*session(id), [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(lines.size(), 1u) << "session " << id;
  }
}

// next_frame flags, then throws; next_frame_set always times out, and the statistics read reports
// failure.
class ThrowingSource : public AcquisitionSource {
 public:
  explicit ThrowingSource(std::shared_ptr<std::atomic<bool>> thrown) : thrown_(std::move(thrown)) {}
  WaitOutcome next_frame(uint32_t, StreamFrameData&, std::string&) override {
    thrown_->store(true);
    throw std::runtime_error("boom");
  }
  WaitOutcome next_frame_set(LiveFrameSet&, std::string&) override { return WaitOutcome::Timeout; }
  bool read_statistics(PipelineCounters&) override { return false; }
  void stop_and_destroy() override {}

 private:
  std::shared_ptr<std::atomic<bool>> thrown_;
};

TEST(LiveSessionPanic, JoinReportsAPanickedThread) {
  LiveSessionSlot slot;
  auto thrown = std::make_shared<std::atomic<bool>>(false);
  // Spawning succeeds; the throw comes later, on the acquisition thread.
  const auto id = spawn_acquisition_thread(slot, depth_selection(), std::make_unique<ThrowingSource>(thrown)).value();
  ASSERT_TRUE(wait_until([&] { return thrown->load(); }));
  const auto err = stop_live_session(slot, id, {});
  ASSERT_TRUE(err);
  // The joined thread's exception becomes a worker failure with a fixed text; the message "boom"
  // is not passed through.
  EXPECT_EQ(err->code, "LIVE_SESSION_WORKER_FAILED");
  EXPECT_EQ(err->raw, "live session worker failed: acquisition thread panicked");
  // A stop that reports the failure still leaves the session in the slot.
  EXPECT_TRUE(live_session_for_id(slot, id).ok());  // stays in the slot
}

TEST(LiveSessionLocks, PoisonedLocksAnswerStateFailed) {
  LiveSessionSlot slot;
  // Poisoning the state lock makes lookups answer StateLockFailed.
  slot.state.poison();
  EXPECT_EQ(kind(live_session_for_id(slot, "1")), LiveErrorKind::StateLockFailed);
  EXPECT_EQ(map_live_session_error(live_error(LiveErrorKind::StateLockFailed)).code, "LIVE_SESSION_STATE_FAILED");
  LiveSessionSlot other;
  // Poisoning only the lifecycle lock still makes stop answer LIVE_SESSION_STATE_FAILED.
  other.lifecycle.poison();
  EXPECT_EQ(stop_live_session(other, "1", {})->code, "LIVE_SESSION_STATE_FAILED");
}

}  // namespace
