// The start sequence and a live session on the simulated camera: strict rule texts, frames through
// the session, stop, and an unplug mid-session through ORX_SIM_DIR.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "live_session/live_commands.h"
#include "live_session/strict_session.h"
#include "support/fixtures/simulated_cameras.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace orx::live_session;
namespace fs = std::filesystem;

// The simulated camera's serial; StrictRuleTexts checks that a lower-case spelling does not match
// it.
constexpr const char* kSerial = "ORX00000000000000A7";

using orx::test::wait_until;

class StrictSessionTest : public ::testing::Test {
 public:
  // Declared first, so it goes last: after the session TearDown stops.
  orx::test::SimulatedCamera camera{kSerial, "", "orx-live-sim"};
  // The camera's SDK context; device_library can pass nullptr instead to act as if the SDK were
  // absent.
  orx_context* context = camera.context();
  // Serialises every body run through device_library.
  std::mutex device_library_mutex;
  LiveSessionSlot slot;

  void TearDown() override { stop_current_live_session(slot); }

  // Returns a callback that runs body under the mutex with the camera's context, or with nullptr
  // when with_context is false, and nullopt as the second argument.
  WithDeviceLibrary device_library(bool with_context = true) {
    return [this, with_context](const DeviceLibraryBody& body) {
      std::lock_guard<std::mutex> hold(device_library_mutex);
      return body(with_context ? context : nullptr, std::nullopt);
    };
  }
  // A valid request: primary stream 1 with the camera's depth, left and right profile indices.
  StartLiveSessionRequest request() {
    const auto& p = camera.profiles();
    return {kSerial, 1, p.depth, p.left, p.right};
  }
  // The empty third argument means no recording-stop callback; StreamsOnTheSimulatedCameraAndStops
  // passes one there.
  StartResult start(const StartLiveSessionRequest& r, bool with_context = true) {
    return start_strict_session(slot, device_library(with_context), {}, r);
  }
};

TEST_F(StrictSessionTest, StrictRuleTexts) {
  struct Case {
    const char* name;
    StartLiveSessionRequest request;
    std::string code;
    std::string raw;
  };
  // Copies the valid request and applies one change, so each case breaks exactly one rule.
  auto with = [&](auto change) {
    StartLiveSessionRequest r = request();
    change(r);
    return r;
  };
  const Case cases[] = {
      {"primary stream 2", with([](auto& r) { r.primary_stream_id = 2; }), "LIVE_SESSION_START_FAILED",
       "strict pipeline primary must be Depth or Pseudo Color"},
      {"left equals right", with([&](auto& r) { r.right_profile_index = r.left_profile_index; }),
       "LIVE_SESSION_START_FAILED", "strict pipeline profile indices must be distinct"},
      {"primary index 9", with([](auto& r) { r.primary_profile_index = 9; }), "LIVE_SESSION_START_FAILED",
       "selected profile index 9 is unavailable"},
      {"pseudo colour on a Depth16 profile", with([](auto& r) { r.primary_stream_id = 4; }),
       "LIVE_SESSION_START_FAILED", "selected primary profile is not decodable by the strict Corvel session"},
      {"left and right swapped", with([&](auto& r) { std::swap(r.left_profile_index, r.right_profile_index); }),
       "LIVE_SESSION_START_FAILED", "strict Corvel session requires MJPEG Left IR and Right IR profiles"},
      {"serial in lower case", with([](auto& r) { r.serial = "orx00000000000000a7"; }), "LIVE_SESSION_START_FAILED",
       "SDK device serial orx00000000000000a7 is not present"},
  };
  // Every case must fail with the exact texts and be attributed to the session subsystem.
  for (const Case& c : cases) {
    const StartResult r = start(c.request);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().raw, c.raw) << c.name;
    EXPECT_EQ(subsystem_of(r.error()), "session") << c.name;
  }
  // Without an SDK context the failure is attributed to the device subsystem instead.
  const StartResult none = start(request(), /*with_context=*/false);
  EXPECT_EQ(none.error().code, "DEVICE_SDK_INITIALIZATION_FAILED");
  EXPECT_EQ(none.error().raw, "camera SDK is unavailable");
  EXPECT_EQ(subsystem_of(none.error()), "device");
}

TEST_F(StrictSessionTest, StreamsOnTheSimulatedCameraAndStops) {
  bool recording_stopped = false;
  // The recording-stop callback reports no error; the test checks it ran once start_strict_session
  // has returned.
  const StartResult started = start_strict_session(
      slot, device_library(),
      [&] {
        recording_stopped = true;
        return std::optional<CommandErrorRecord>{};
      },
      request());
  ASSERT_TRUE(started.ok()) << started.error().raw;
  EXPECT_TRUE(recording_stopped);
  const std::string id = started.value();
  // The first session in a fresh slot takes id "1"; the next start takes "2".
  EXPECT_EQ(id, "1");
  auto session = live_session_for_id(slot, id).value();
  EXPECT_TRUE(session->depth_intrinsics.present);
  EXPECT_EQ(session->depth_intrinsics.width, 640u);

  std::optional<FrameSetPoll> set;
  ASSERT_TRUE(wait_until([&] {
    set = poll_live_frame_set(slot, id, std::nullopt).value();
    return set.has_value();
  }));
  EXPECT_EQ(set->session_id, id);
  EXPECT_EQ(set->frame_set->members[0].width, 640u);
  // Two bytes per pixel of a 640 x 384 depth frame: 640 x 384 x 2 = 491520 bytes.
  EXPECT_EQ(set->frame_set->members[0].bytes.size(), 640u * 384 * 2);
  const std::string frame_set_id = std::to_string(set->frame_set->frame_set_id);
  // (320, 192) is the centre of the 640 x 384 depth frame.
  auto sample = sample_live_frame_set_depth(slot, id, frame_set_id, 320, 192);
  ASSERT_TRUE(sample.ok()) << sample.error().text();
  EXPECT_EQ(std::to_string(sample.value().frame_set_id), frame_set_id);
  EXPECT_EQ(sample.value().x, 320u);

  std::optional<StreamFramesPoll> frames;
  ASSERT_TRUE(wait_until([&] {
    // Polls only stream 2; the first frame's token then fetches that frame's bytes.
    frames = poll_live_stream_frames(slot, id, std::vector<uint32_t>{2}, std::nullopt).value();
    return frames.has_value();
  }));
  const std::string token = std::to_string(frames->frames[0].token);
  auto bytes = live_stream_frame_bytes(slot, id, 2, token).value();
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);

  // Waits until both the pipeline and the counters report activity, so the statistics are read
  // mid-stream.
  ASSERT_TRUE(wait_until([&] {
    auto stats = get_live_session_statistics(slot, id).value();
    return stats.pipeline.emitted_frame_sets != 0 && stats.counters.stream_pairs != 0;
  }));
  EXPECT_FALSE(get_live_session_statistics(slot, id).value().own.worker_error);

  // A new start stops the running session first and takes the next id.
  const StartResult second = start(request());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "2");
  EXPECT_EQ(live_session_for_id(slot, "1").error().kind, LiveErrorKind::Replaced);
  // A falsy result from stop_live_session is what these tests treat as a clean stop.
  EXPECT_FALSE(stop_live_session(slot, "2", {}));
}

TEST_F(StrictSessionTest, UnplugMidSessionEndsTheThreadAndStopStillReturns) {
  const StartResult started = start(request());
  ASSERT_TRUE(started.ok());
  const std::string id = started.value();
  ASSERT_TRUE(wait_until([&] { return poll_live_frame_set(slot, id, std::nullopt).value().has_value(); }));
  // Removes the camera from the simulated set while the session is streaming.
  camera.cameras().unplug(kSerial);
  // The acquisition thread ends and records a worker error, visible through the statistics.
  ASSERT_TRUE(wait_until([&] { return get_live_session_statistics(slot, id).value().own.worker_error.has_value(); }));
  const auto stats = get_live_session_statistics(slot, id).value();
  EXPECT_FALSE(stats.own.worker_error->empty());
  // The last frame set stays readable until the session is stopped.
  EXPECT_TRUE(poll_live_frame_set(slot, id, std::nullopt).value().has_value());
  // The ended thread is joined without waiting on the removed camera (a hang fails by the test's time-out).
  EXPECT_FALSE(stop_live_session(slot, id, {}));
  // After the stop, the session id is no longer known.
  EXPECT_FALSE(get_live_session_statistics(slot, id).ok());
}

}  // namespace
