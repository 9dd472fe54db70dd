// Capture end to end on the simulated camera: stream handles, device-synchronized FrameSets at the
// profile rates through the flat interface, each fault switch of the camera's file with the result the
// pipeline must report, stop with a stalled stream, and an unplug while streaming.
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures/simulated_cameras.h"
#include "orx.h"
#include "device_library/scripted_stream.h"

namespace {

using orx::test::blank_record;
using Clock = std::chrono::steady_clock;

// Serial under which each test plugs, and some tests unplug, their simulated camera through `sim`.
constexpr const char* kSerial = "ORX00000000000000C1";

// Deleters let `unique_ptr` call the library's destroy functions, so an early ASSERT return still
// tears down the context or pipeline.
struct ContextDeleter {
  void operator()(orx_context* context) const { orx_context_destroy(context); }
};
using ContextPtr = std::unique_ptr<orx_context, ContextDeleter>;

struct PipelineDeleter {
  void operator()(orx_pipeline* pipeline) const { orx_pipeline_destroy(pipeline); }
};
using PipelinePtr = std::unique_ptr<orx_pipeline, PipelineDeleter>;

// Uses EXPECT_EQ rather than ASSERT_EQ because gtest's ASSERT macros only work in functions
// returning void. On failure the test goes on with whatever pointer the create call left, nullptr
// if it set none.
ContextPtr open_context() {
  orx_context* context = nullptr;
  EXPECT_EQ(orx_context_create(&context), ORX_STATUS_OK) << orx_get_last_error();
  return ContextPtr(context);
}

// Builds a version-1 record in the order size, version, primary kind, queue depth. CreationChecks
// feeds depths 0 and 65 and a LEFT_IR primary through it to reach each refusal.
orx_pipeline_config config(std::uint32_t depth = 16, std::uint32_t primary = ORX_STREAM_KIND_DEPTH) {
  return {sizeof(orx_pipeline_config), 1, primary, depth};
}

// Creates on device index 0 and starts at once. Failures are EXPECTs, so the caller still gets an
// owner for whatever pipeline was created.
PipelinePtr start_pipeline(orx_context* context, std::uint32_t depth = 16) {
  orx_pipeline* pipeline = nullptr;
  const orx_pipeline_config cfg = config(depth);
  EXPECT_EQ(orx_pipeline_create(context, 0, &cfg, &pipeline), ORX_STATUS_OK) << orx_get_last_error();
  EXPECT_EQ(orx_pipeline_start(pipeline), ORX_STATUS_OK) << orx_get_last_error();
  return PipelinePtr(pipeline);
}

// blank_record fills size and version, so the output record carries a valid header for the library
// to check. Any other field the call does not set stays zero.
orx_pipeline_statistics statistics(orx_pipeline* pipeline) {
  auto s = blank_record<orx_pipeline_statistics>();
  EXPECT_EQ(orx_pipeline_get_statistics(pipeline, &s), ORX_STATUS_OK);
  return s;
}

// One received set: its sync id, plus device time and payload size per stream, indexed 0 depth, 1
// left infrared, 2 right infrared as in `kinds` below.
struct SetSeen {
  std::uint64_t id;
  std::int64_t device_us[3];
  std::uint64_t sizes[3];
};

// Collects FrameSets for `duration`, or until `want` of them came; stops early at the first wait that is
// neither OK nor TIMEOUT.
std::vector<SetSeen> collect(orx_pipeline* pipeline, std::chrono::milliseconds duration, orx_status* last = nullptr,
                             std::size_t want = SIZE_MAX) {
  // The loop ends at the deadline, at `want` sets, or at the first wait that is neither OK nor
  // TIMEOUT.
  std::vector<SetSeen> sets;
  const auto end = Clock::now() + duration;
  orx_status status = ORX_STATUS_OK;
  while (Clock::now() < end && sets.size() < want) {
    orx_frameset* set = nullptr;
    // Each wait is capped at 200 ms so the deadline is checked again even when nothing arrives; a
    // TIMEOUT just loops.
    status = orx_pipeline_wait_frameset(pipeline, 200, &set);
    if (status == ORX_STATUS_TIMEOUT) continue;
    // Breaking keeps the failing status in `status`, which is what `*last` reports.
    if (status != ORX_STATUS_OK) break;
    // Keep the stream-frame queue drained too, as the live session does.
    for (orx_frame* frame = nullptr; orx_pipeline_wait_frame(pipeline, 0, &frame) == ORX_STATUS_OK;)
      orx_frame_release(frame);
    // Every frame fetched below must carry this same sync id in its own sync metadata.
    SetSeen seen{orx_frameset_get_sync_id(set), {}, {}};
    const std::uint32_t kinds[3] = {ORX_STREAM_KIND_DEPTH, ORX_STREAM_KIND_LEFT_IR, ORX_STREAM_KIND_RIGHT_IR};
    for (int i = 0; i < 3; ++i) {
      orx_frame* frame = nullptr;
      // Each frame is fetched, read into `seen`, and released on its own; the set is released only
      // after all three.
      EXPECT_EQ(orx_frameset_get_frame(set, kinds[i], &frame), ORX_STATUS_OK);
      auto info = blank_record<orx_frame_info>();
      auto sync = blank_record<orx_sync_metadata>();
      EXPECT_EQ(orx_frame_get_info(frame, &info), ORX_STATUS_OK);
      EXPECT_EQ(orx_frame_get_sync_metadata(frame, &sync), ORX_STATUS_OK);
      EXPECT_EQ(sync.sync_id, seen.id);
      seen.device_us[i] = info.device_time_us;
      seen.sizes[i] = info.payload_size;
      orx_frame_release(frame);
    }
    orx_frameset_release(set);
    sets.push_back(seen);
  }
  // `*last` is the final wait's result: the failure that broke the loop, or OK or TIMEOUT when the
  // deadline or the `want` count ended it. For example, a loop that stops at 8 sets reports OK.
  if (last) *last = status;
  return sets;
}

// gtest builds a fresh fixture for each TEST_F, so every test starts with its own `sim` object.
class SimCapture : public ::testing::Test {
 protected:
  orx::test::SimCameras sim;
};

// What the frame sets are, not how fast they come (capture_pipeline_bench measures the rate): each one
// complete, on one capture instant, in order of its id. A reader slower than the camera (a loaded
// machine) misses frame sets, which the pipeline counts as dropped; the ones it gets are still whole.
TEST_F(SimCapture, FrameSetsComeWholeAndInOrder) {
  sim.plug(kSerial);
  ContextPtr context = open_context();
  PipelinePtr pipeline = start_pipeline(context.get());
  // The limit is only a hang guard.
  const std::vector<SetSeen> sets = collect(pipeline.get(), std::chrono::seconds(60), nullptr, 8);
  ASSERT_EQ(sets.size(), 8u);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const SetSeen& s = sets[i];
    // Depth sets come on odd ids only, which is why the gap check below requires even steps.
    EXPECT_EQ(s.id % 2, 1u) << "depth carries every other id";
    EXPECT_EQ(s.sizes[0], 640u * 384u * 2u);
    // One capture instant: the same device time on all three streams, on the 30 Hz tick of its id.
    EXPECT_EQ(s.device_us[0], std::int64_t((s.id - 1) * 10'000'000 / 30 / 10));
    EXPECT_EQ(s.device_us[1], s.device_us[0]);
    EXPECT_EQ(s.device_us[2], s.device_us[0]);
    if (i > 0) {
      // Ids grow, by whole depth periods: frame sets the reader was too slow for are skipped, never
      // answered out of order or twice.
      const std::uint64_t gap = s.id - sets[i - 1].id;
      EXPECT_GT(s.id, sets[i - 1].id);
      EXPECT_EQ(gap % 2, 0u);
    }
  }
  // On a healthy camera no rejection counter moves. `emitted` can exceed the sets read, because
  // sets the reader missed still count as emitted.
  const orx_pipeline_statistics stats = statistics(pipeline.get());
  EXPECT_EQ(stats.rejected_metadata, 0u);
  EXPECT_EQ(stats.rejected_repeated, 0u);
  EXPECT_EQ(stats.rejected_duplicate, 0u);
  EXPECT_GE(stats.emitted, sets.size());
}

TEST_F(SimCapture, StreamHandleReadsFramesAndKeepsCountingAcrossRestarts) {
  sim.plug(kSerial);
  ContextPtr context = open_context();
  orx_device* device = nullptr;
  ASSERT_EQ(orx_context_open_device(context.get(), 0, &device), ORX_STATUS_OK);

  // Profile fields in order: size, version, kind, pixel format, width, height, rate, stride. The
  // first case passes a stride of 7 and still opens.
  struct OpenCase {
    const char* name;
    orx_stream_profile profile;
    orx_status status;
    const char* text;
  } opens[] = {
      {"stride is not compared",
       {32, 1, ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 15, 7},
       ORX_STATUS_OK,
       nullptr},
      {"record of 31 bytes",
       {31, 1, ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 15, 1280},
       ORX_STATUS_INVALID_ARGUMENT,
       "device, stream profile, or output stream is invalid"},
      {"version 2",
       {32, 2, ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 15, 1280},
       ORX_STATUS_INVALID_ARGUMENT,
       "device, stream profile, or output stream is invalid"},
      {"unknown rate",
       {32, 1, ORX_STREAM_KIND_DEPTH, ORX_PIXEL_FORMAT_DEPTH16_LE, 640, 384, 60, 1280},
       ORX_STATUS_NOT_FOUND,
       "requested stream profile does not belong to this device"},
  };
  // Each case starts `stream` non-null so the test can see a failing open reset it to nullptr. The
  // close afterwards takes whatever the call left: the open stream in the OK case.
  for (const auto& c : opens) {
    orx_stream* stream = reinterpret_cast<orx_stream*>(1);
    EXPECT_EQ(orx_device_open_stream(device, &c.profile, &stream), c.status) << c.name;
    if (c.text) {
      EXPECT_STREQ(orx_get_last_error(), c.text) << c.name;
      EXPECT_EQ(stream, nullptr);
    }
    orx_stream_close(stream);
  }
  orx_stream* stream = nullptr;
  // Index 3 is one past the device's profiles, matching CreationChecks' "index equal to the count"
  // case.
  EXPECT_EQ(orx_device_open_stream_by_index(device, 3, &stream), ORX_STATUS_NOT_FOUND);
  EXPECT_STREQ(orx_get_last_error(), "profile index is outside the current device");
  // Both the profile and the output are null; the message checked is the one about the output.
  EXPECT_EQ(orx_device_open_stream(device, nullptr, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "output stream is null");

  // Releasing the device handle before any read shows the stream keeps working without it.
  ASSERT_EQ(orx_device_open_stream_by_index(device, 1, &stream), ORX_STATUS_OK);  // left infrared
  orx_device_release(device);  // the stream does not need the device handle
  orx_frame* frame = nullptr;
  // A stream that is open but not started refuses reads with INVALID_ARGUMENT.
  EXPECT_EQ(orx_stream_read_frame(stream, 100, &frame), ORX_STATUS_INVALID_ARGUMENT) << "not started";
  ASSERT_EQ(orx_stream_start(stream), ORX_STATUS_OK);
  // Starting an already started stream is accepted, not treated as an error.
  ASSERT_EQ(orx_stream_start(stream), ORX_STATUS_OK) << "open on an open stream";
  // Carried across both rounds, so sequences continue after a stop and restart: round 0 reads 1,
  // 2, 3, and round 1 must read 4, 5, 6. Each frame_index is one less than its sequence.
  std::uint64_t last_sequence = 0;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(orx_stream_read_frame(stream, 1000, &frame), ORX_STATUS_OK) << orx_get_last_error();
      auto info = blank_record<orx_frame_info>();
      ASSERT_EQ(orx_frame_get_info(frame, &info), ORX_STATUS_OK);
      EXPECT_EQ(info.sequence, last_sequence + 1);
      EXPECT_EQ(info.frame_index, info.sequence - 1);
      last_sequence = info.sequence;
      // Left infrared frames arrive as MJPEG, so the payload is decoded as a JPEG header below.
      EXPECT_EQ(info.profile.pixel_format, std::uint32_t(ORX_PIXEL_FORMAT_MJPEG_GRAY8));
      // Real JPEG of the scene.
      tjhandle tj = tjInitDecompress();
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      // tjDecompressHeader3 returns 0 on success and fills width and height; the body is not
      // decoded.
      EXPECT_EQ(tjDecompressHeader3(tj, static_cast<const unsigned char*>(orx_frame_get_data(frame)),
                                    orx_frame_get_size(frame), &width, &height, &subsampling, &colorspace),
                0);
      tjDestroy(tj);
      EXPECT_EQ(width, 640);
      EXPECT_EQ(height, 480);
      orx_frame_release(frame);
    }
    ASSERT_EQ(orx_stream_stop(stream), ORX_STATUS_OK);
    // A second stop is accepted too, and after a stop reads are refused again.
    EXPECT_EQ(orx_stream_stop(stream), ORX_STATUS_OK) << "close on a closed stream";
    EXPECT_EQ(orx_stream_read_frame(stream, 100, &frame), ORX_STATUS_INVALID_ARGUMENT);
    // Restarting only after round 0 leaves the stream stopped when it is closed.
    if (round == 0) {
      ASSERT_EQ(orx_stream_start(stream), ORX_STATUS_OK);
    }
  }
  orx_stream_close(stream);
}

TEST_F(SimCapture, CreationChecks) {
  sim.plug(kSerial);
  ContextPtr context = open_context();
  // AUTO lets the library choose that role's profile; only some cases below name explicit indices.
  const std::size_t kAuto = ORX_PROFILE_INDEX_AUTO;
  struct Case {
    const char* name;
    orx_pipeline_config cfg;
    // Device index, then profile indices for the primary, left and right roles, in the order
    // create_with_profiles takes them.
    std::size_t device, primary, left, right;
    orx_status status;
    const char* text;
  } cases[] = {
      {"queue depth 0", config(0), 0, kAuto, kAuto, kAuto, ORX_STATUS_INVALID_ARGUMENT,
       "invalid strict pipeline configuration"},
      {"queue depth 65", config(65), 0, kAuto, kAuto, kAuto, ORX_STATUS_INVALID_ARGUMENT,
       "invalid strict pipeline configuration"},
      {"primary LEFT_IR", config(4, ORX_STREAM_KIND_LEFT_IR), 0, kAuto, kAuto, kAuto, ORX_STATUS_INVALID_ARGUMENT,
       "invalid strict pipeline configuration"},
      {"config of version 2",
       {16, 2, ORX_STREAM_KIND_DEPTH, 4},
       0,
       kAuto,
       kAuto,
       kAuto,
       ORX_STATUS_INVALID_ARGUMENT,
       "invalid strict pipeline configuration"},
      {"device index 1", config(), 1, kAuto, kAuto, kAuto, ORX_STATUS_NOT_FOUND,
       "pipeline device index is outside the current enumeration"},
      {"left index names depth", config(), 0, kAuto, 0, kAuto, ORX_STATUS_INVALID_ARGUMENT,
       "selected pipeline profile does not match its strict role"},
      {"index equal to the count", config(), 0, kAuto, kAuto, 3, ORX_STATUS_NOT_FOUND,
       "selected pipeline profile index is outside the current device"},
      {"pseudo colour primary on a camera without one", config(4, ORX_STREAM_KIND_PSEUDO_COLOR), 0, kAuto, kAuto, kAuto,
       ORX_STATUS_NOT_FOUND, "required strict pipeline stream is unavailable"},
      {"explicit indices", config(), 0, 0, 1, 2, ORX_STATUS_OK, nullptr},
  };
  for (const auto& c : cases) {
    // A non-null start value shows that each refusal writes nullptr to the output.
    orx_pipeline* pipeline = reinterpret_cast<orx_pipeline*>(1);
    EXPECT_EQ(orx_pipeline_create_with_profiles(context.get(), c.device, c.primary, c.left, c.right, &c.cfg, &pipeline),
              c.status)
        << c.name;
    if (c.text) {
      EXPECT_STREQ(orx_get_last_error(), c.text) << c.name;
      EXPECT_EQ(pipeline, nullptr) << c.name;
    }
    // Destroys whatever came back. In the "explicit indices" case this frees a real pipeline.
    orx_pipeline_destroy(pipeline);
  }
  const orx_pipeline_config cfg = config();
  // A null output pointer is refused with its own message.
  EXPECT_EQ(orx_pipeline_create(context.get(), 0, &cfg, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "output pipeline is null");
  orx_pipeline* pipeline = nullptr;
  // A null context is refused; its message is not checked here.
  EXPECT_EQ(orx_pipeline_create(nullptr, 0, &cfg, &pipeline), ORX_STATUS_INVALID_ARGUMENT);
  // Primary index 0 is the depth profile, as the "left index names depth" case shows.
  ASSERT_EQ(orx_pipeline_create_with_primary(context.get(), 0, 0, &cfg, &pipeline), ORX_STATUS_OK);
  orx_pipeline_destroy(pipeline);
}

TEST_F(SimCapture, FaultSwitches) {
  // `any` means the count of sets is not checked, since a stream ending after 4 frames may come
  // before or after some sets.
  enum Sets { none, some, any };
  struct Outcome {
    Sets sets;                           // whether FrameSets still come
    bool metadata, repeated, duplicate;  // which rejection counters move
    orx_status failure;                  // what a wait reports once the queue is empty (OK: nothing fails)
  };
  struct Case {
    const char* name;
    const char* toml;
    Outcome expected;
  } cases[] = {
      {"trailer missing on the left",
       "[faults.left]\ntrailer = \"missing\"\n",
       {none, true, false, false, ORX_STATUS_OK}},
      {"broken check value on the right",
       "[faults.right]\ntrailer = \"bad_checksum\"\n",
       {none, true, false, false, ORX_STATUS_OK}},
      {"id 0 on depth", "[faults.depth]\ntrailer = \"zero_id\"\n", {none, true, false, false, ORX_STATUS_OK}},
      {"every other right frame without a block",
       "[faults.right]\ntrailer = \"missing\"\ntrailer_every = 3\n",
       {some, true, false, false, ORX_STATUS_OK}},
      {"repeated ids on the left", "[faults.left]\nrepeat_id_every = 3\n", {some, false, false, true, ORX_STATUS_OK}},
      {"dropped right frames", "[faults.right]\ndrop_every = 3\n", {some, false, false, false, ORX_STATUS_OK}},
      {"late left frames", "[faults.left]\nlate_ms = 45\n", {some, false, false, false, ORX_STATUS_OK}},
      {"short depth sample",
       "[faults.depth]\nshort_sample = 100\n",
       {none, false, false, false, ORX_STATUS_PROTOCOL_ERROR}},
      {"left stream ends", "[faults.left]\nend_after = 4\n", {any, false, false, false, ORX_STATUS_IO_ERROR}},
  };
  // Each case plugs the camera with its own fault text and builds a fresh context and pipeline. It
  // tears them down before unplugging, so the next case starts clean.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.plug(kSerial, c.toml);
    ContextPtr context = open_context();
    PipelinePtr pipeline = start_pipeline(context.get());
    orx_status last = ORX_STATUS_OK;
    // Where sets still come, wait for a few of them, however slow the machine; elsewhere a fixed look.
    const auto sets = c.expected.sets == some ? collect(pipeline.get(), std::chrono::seconds(60), &last, 3)
                                              : collect(pipeline.get(), std::chrono::milliseconds(900), &last);
    const orx_pipeline_statistics stats = statistics(pipeline.get());
    // For `any`, only the counters and the failure are checked.
    if (c.expected.sets != any) {
      EXPECT_EQ(!sets.empty(), c.expected.sets == some) << sets.size() << " sets";
    }
    // The counters are compared only as moved or not moved, never by amount.
    EXPECT_EQ(stats.rejected_metadata > 0, c.expected.metadata) << stats.rejected_metadata;
    EXPECT_EQ(stats.rejected_repeated > 0, c.expected.repeated);
    EXPECT_EQ(stats.rejected_duplicate > 0, c.expected.duplicate) << stats.rejected_duplicate;
    // After a failure the pipeline reports it again on start; it starts normally only once a stop
    // has cleared it.
    if (c.expected.failure != ORX_STATUS_OK) {
      EXPECT_EQ(last, c.expected.failure);
      EXPECT_STREQ(orx_get_last_error(), "native stream failed while waiting for a strict FrameSet");
      // A failed pipeline says so when started again, and recovers after a stop.
      EXPECT_EQ(orx_pipeline_start(pipeline.get()), c.expected.failure);
      orx_pipeline_stop(pipeline.get());
      EXPECT_EQ(orx_pipeline_start(pipeline.get()), ORX_STATUS_OK);
    } else {
      // Without a failure, collect can only have ended on OK or TIMEOUT.
      EXPECT_EQ(last == ORX_STATUS_OK || last == ORX_STATUS_TIMEOUT, true) << last;
    }
    // The pipeline goes first, then its context, and only then is the camera file removed.
    pipeline.reset();
    context.reset();
    sim.unplug(kSerial);
  }
}

// A negative drop_every is outside the key's range.
TEST_F(SimCapture, BadFaultKeyFailsTheStartWithItsName) {
  sim.plug(kSerial, "[faults.right]\ndrop_every = -1\n");
  ContextPtr context = open_context();
  orx_pipeline* raw = nullptr;
  const orx_pipeline_config cfg = config();
  ASSERT_EQ(orx_pipeline_create(context.get(), 0, &cfg, &raw), ORX_STATUS_OK);
  PipelinePtr pipeline(raw);
  // Creation succeeded, so the fault text is only checked at start, which fails with the key's
  // full name.
  EXPECT_EQ(orx_pipeline_start(raw), ORX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(orx_get_last_error(),
               "simulated camera key 'faults.right.drop_every' must be a whole number of at least 0");
  orx_frameset* set = nullptr;
  // A zero time-out wait on a pipeline that never started answers BUSY rather than TIMEOUT.
  EXPECT_EQ(orx_pipeline_wait_frameset(raw, 0, &set), ORX_STATUS_BUSY) << "a failed start leaves it not started";
}

TEST_F(SimCapture, StopAndDestroyReturnPromptlyWithAStalledStream) {
  // The right stream stops delivering after its third frame.
  sim.plug(kSerial, "[faults.right]\nstall_after = 3\n");
  ContextPtr context = open_context();
  PipelinePtr pipeline = start_pipeline(context.get());
  const auto sets = collect(pipeline.get(), std::chrono::milliseconds(600));
  // At most two sets can complete, since they need a right frame.
  EXPECT_LE(sets.size(), 2u) << "only ticks the right stream delivered can complete";
  // Stop, then start again (the stream stalls anew) and destroy: each returns within about one read
  // time-out, because a read never waits longer than the time-out it is given.
  const auto timed = [](const char* what, auto action) {
    const auto begin = Clock::now();
    auto done = std::async(std::launch::async, action);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << what << " hangs";
    std::printf("%s returned %.1f ms after the call with the right stream stalled\n", what,
                std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  };
  timed("stop", [&] { orx_pipeline_stop(pipeline.get()); });
  // Restarting opens the streams anew, and the right one stalls again.
  ASSERT_EQ(orx_pipeline_start(pipeline.get()), ORX_STATUS_OK);
  // Time for the stream to stall anew; neither the simulator nor the pipeline marks the stall itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Releasing hands ownership to the lambda, so the PipelinePtr does not destroy the pipeline a
  // second time.
  orx_pipeline* raw = pipeline.release();
  timed("destroy", [raw] { orx_pipeline_destroy(raw); });
}

TEST_F(SimCapture, UnplugWhileStreaming) {
  sim.plug(kSerial);
  ContextPtr context = open_context();
  PipelinePtr pipeline = start_pipeline(context.get());
  orx_frameset* set = nullptr;
  // One complete set shows streaming is under way before the unplug.
  ASSERT_EQ(orx_pipeline_wait_frameset(pipeline.get(), 2000, &set), ORX_STATUS_OK) << orx_get_last_error();
  orx_frameset_release(set);
  sim.unplug(kSerial);
  orx_status status = ORX_STATUS_OK;
  const auto begin = Clock::now();
  // Polls for up to 5 s in 200 ms waits, releasing any sets still queued, until a wait reports
  // something other than OK or TIMEOUT.
  while (Clock::now() - begin < std::chrono::seconds(5)) {
    status = orx_pipeline_wait_frameset(pipeline.get(), 200, &set);
    if (status == ORX_STATUS_OK) orx_frameset_release(set);
    if (status != ORX_STATUS_OK && status != ORX_STATUS_TIMEOUT) break;
  }
  EXPECT_EQ(status, ORX_STATUS_IO_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "native stream failed while waiting for a strict FrameSet");
  // Destruction runs under the same 10 s guard as in the stall test.
  auto done = std::async(std::launch::async, [&] { pipeline.reset(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
