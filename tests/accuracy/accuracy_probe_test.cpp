// The accuracy probe over live sessions: a scripted session for progress, overlapping probes, early
// failures and missing depth; the simulated camera's tilted wall end to end with its result file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "accuracy/accuracy_probe.h"
#include "live_session/live_commands.h"
#include "live_session/scripted_source.h"
#include "live_session/strict_session.h"
#include "support/fixtures/scratch_dir.h"
#include "support/fixtures/simulated_cameras.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace orx::accuracy;
using orx::live_session::testing::ScriptedSource;
namespace fs = std::filesystem;
using ProbeOutcome = orx::base::Result<nlohmann::json, ProbeFailure>;

using orx::test::wait_until;

std::string failure_of(const ProbeOutcome& o) {
  if (!o) return o.error().message;
  return "result";
}

class ScriptedProbeTest : public ::testing::Test {
 public:
  orx::live_session::LiveSessionSlot slot;
  ProbeBoard board;
  std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
  std::string id;
  orx::test::ScratchDir results_dir{"orx-accuracy"};
  fs::path results = results_dir.path();
  uint64_t next_sync = 1;

  void TearDown() override { orx::live_session::stop_current_live_session(slot); }
  void start(bool with_intrinsics = true) {
    const auto s = orx::live_session::testing::depth_selection(
        with_intrinsics ? orx::live_session::testing::depth_intrinsics_4x2() : orx::live_session::DepthIntrinsics{});
    auto r = orx::live_session::spawn_acquisition_thread(slot, s, std::make_unique<ScriptedSource>(source));
    ASSERT_TRUE(r.ok());
    id = r.value();
  }
  void push_depth(int count, uint16_t value = 1000, uint16_t pixel0 = 1000) {
    std::lock_guard<std::mutex> lock(source->mutex);
    for (int i = 0; i < count; ++i) {
      auto f = orx::live_session::testing::depth_frame(next_sync++, 4, 2, value);
      f.bytes[0] = static_cast<uint8_t>(pixel0);
      f.bytes[1] = static_cast<uint8_t>(pixel0 >> 8);
      source->frames.push_back(std::move(f));
    }
    source->changed.notify_all();
  }
  AccuracyProbeRequest request(uint32_t frames, uint32_t warmup) {
    AccuracyProbeRequest r;
    r.session_id = id;
    r.left = 0;
    r.top = 0;
    r.width = 4;
    r.height = 2;
    r.frames = frames;
    r.warmup_frames = warmup;
    return r;
  }
  std::future<ProbeOutcome> run(AccuracyProbeRequest r) {
    ProbeOptions options;
    options.result_folder = results;
    return std::async(std::launch::async, [this, r, options] { return accuracy_probe_main(slot, board, r, options); });
  }
  nlohmann::json progress() { return accuracy_probe_progress(slot, board, id); }
  nlohmann::json progress_result(uint32_t requested, uint32_t used, bool running) {
    return {{"ok", true}, {"result", {{"framesRequested", requested}, {"framesUsed", used}, {"running", running}}}};
  }
};

TEST_F(ScriptedProbeTest, TheSubscribedSamplerCopiesTheRoiOfNewDepthFramesOnly) {
  start();
  auto sampler = std::make_shared<AccuracySampler>();
  sampler->left = 1;
  sampler->top = 0;
  sampler->width = 2;
  sampler->height = 2;
  auto session = orx::live_session::live_session_for_id(slot, id).value();
  orx::live_session::Subscription subscription = session->subscribe(sampler);
  auto f = orx::live_session::testing::depth_frame(1, 4, 2, 0);
  for (int i = 0; i < 8; ++i) f.bytes[2 * i] = static_cast<uint8_t>(i);  // pixel (x, y) = 4y + x
  auto repeated = orx::live_session::testing::depth_frame(2);
  repeated.sync_flags |= orx::live_session::kSyncFlagRepeated;
  {
    std::lock_guard<std::mutex> lock(source->mutex);
    source->frames.push_back(f);
    source->frames.push_back(repeated);
    source->frames.push_back(orx::live_session::testing::ir_frame(2, 1));  // not depth: ignored
    source->changed.notify_all();
  }
  ASSERT_TRUE(wait_until([&] { return sampler->frames_seen == 1 && sampler->repeated_frames == 1; }));
  auto samples = sampler->samples.lock_unless_poisoned();
  ASSERT_EQ((*samples)->size(), 1u);
  EXPECT_EQ((*samples)->front().bytes, (std::vector<uint8_t>{1, 0, 2, 0, 5, 0, 6, 0}));
  EXPECT_EQ((*samples)->front().sync_id, 1u);
}

TEST(AccuracySampling, RoiChecksKeepTheFirstError) {
  struct Case {
    uint32_t left, top, width, height;
    uint32_t stride;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, 1, 10, 1280, "roi outside the frame (frame 640\u00d7384 stride 1280, ROI 0+0 1\u00d710)"},
      {600, 0, 100, 100, 1280, "roi does not fit the frame (frame 640\u00d7384 stride 1280, ROI 600+0 100\u00d7100)"},
      {639, 0, 2, 2, 1280, "roi outside the frame (frame 640\u00d7384 stride 1280, ROI 639+0 2\u00d72)"},
      {0, 0, 2, 2, 1000,
       "depth frame geometry does not match its stride (frame 640\u00d7384 stride 1000, ROI 0+0 2\u00d72)"},
      // Stride 0 means rows of 2 x width: the first frame is sampled, the second one fails.
      {0, 0, 2, 2, 0,
       "depth frame geometry does not match its stride (frame 640\u00d7384 stride 1000, ROI 0+0 2\u00d72)"},
  };
  for (const Case& c : cases) {
    AccuracySampler sampler;
    sampler.left = c.left;
    sampler.top = c.top;
    sampler.width = c.width;
    sampler.height = c.height;
    auto f = orx::live_session::testing::depth_frame(1, 640, 384);
    f.stride_bytes = c.stride;
    sample_accuracy_frame(sampler, f);
    f.stride_bytes = 1000;
    sample_accuracy_frame(sampler, f);  // a second failure does not replace the first
    EXPECT_EQ(sampler.frames_seen, 2u);
    const auto first = **sampler.first_error.lock_unless_poisoned();
    EXPECT_EQ(first.value_or(""), c.error);
  }
  AccuracySampler sampler;
  sampler.width = sampler.height = 2;
  for (int i = 0; i < 70; ++i) sample_accuracy_frame(sampler, orx::live_session::testing::depth_frame(i + 1));
  EXPECT_EQ((*sampler.samples.lock_unless_poisoned())->size(), AccuracySampler::kMaxSamples);
  EXPECT_EQ((*sampler.samples.lock_unless_poisoned())->front().sync_id, 7u);
}

TEST_F(ScriptedProbeTest, ProgressWhileRunningAndTheResultFile) {
  start();
  EXPECT_EQ(progress(), progress_result(0, 0, false));
  auto probe = run(request(10, 2));
  // From the moment it shows as running it knows how many frames it wants.
  ASSERT_TRUE(wait_until([&] { return progress()["result"]["running"] == true; }));
  EXPECT_EQ(progress(), progress_result(10, 0, true));
  push_depth(2);  // warm-up only
  ASSERT_TRUE(wait_until([&] {
    auto running = board.running.lock_unless_poisoned();
    if (!running || !**running) return false;
    AccuracySampler& sampler = *(**running)->sampler;
    auto queue = sampler.samples.lock_unless_poisoned();
    return sampler.frames_seen == 2 && queue && (*queue)->empty();
  }));
  EXPECT_EQ(progress(), progress_result(10, 0, true));
  push_depth(5, 1000, 65535);  // pixel 0 reports 65535: missing
  ASSERT_TRUE(wait_until([&] { return progress()["result"]["framesUsed"] == 5; }));
  push_depth(5);
  const ProbeOutcome outcome = probe.get();
  ASSERT_EQ(failure_of(outcome), "result");
  const nlohmann::json& r = outcome.value();
  EXPECT_EQ(progress(), progress_result(0, 0, false));
  EXPECT_EQ(r["framesUsed"], 10);
  EXPECT_EQ(r["framesCaptured"], 12);
  EXPECT_NEAR(r["validRatio"].get<double>(), (5 * 7.0 / 8 + 5 * 1.0) / 10, 1e-12);
  EXPECT_EQ(r["meanZMm"], 1000.0);
  EXPECT_EQ(r["verdicts"]["fill"], "good");
  EXPECT_FALSE(r.contains("note"));
  ASSERT_TRUE(r.contains("savedTo"));
  const fs::path saved = r["savedTo"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), results);
  std::ifstream in(saved);
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json without = r;
  without.erase("savedTo");
  EXPECT_EQ(text.str(), without.dump(2));
}

TEST_F(ScriptedProbeTest, FailuresBeforeAnyFrame) {
  start();
  struct Case {
    const char* name;
    std::string session;
    uint32_t left, width, height;
    std::string message;
  };
  const Case cases[] = {
      {"not the running session", "99", 0, 2, 2, "failed to get the session: live session was replaced"},
      {"huge ROI is refused before anything is allocated", "", 0, 4000000000u, 4000000000u,
       "no depth frames were captured at all: depth frame geometry does not match the ROI: roi does not fit the "
       "frame (frame 4\u00d72, ROI 0+0 4000000000\u00d74000000000)"},
      {"ROI starting past the frame", "", 9, 2, 2,
       "no depth frames were captured at all: depth frame geometry does not match the ROI: roi outside the frame "
       "(frame 4\u00d72, ROI 9+0 2\u00d72)"},
  };
  for (const Case& c : cases) {
    AccuracyProbeRequest r = request(10, 0);
    if (!c.session.empty()) r.session_id = c.session;
    r.left = c.left;
    r.width = c.width;
    r.height = c.height;
    EXPECT_EQ(failure_of(run(r).get()), c.message) << c.name;
    EXPECT_EQ(progress(), progress_result(0, 0, false)) << c.name;
  }
  EXPECT_EQ(accuracy_probe_progress(slot, board, "99"),
            (nlohmann::json{{"ok", false}, {"error", "live session was replaced"}}));
}

TEST_F(ScriptedProbeTest, NoIntrinsicsNoProbe) {
  start(false);
  EXPECT_EQ(failure_of(run(request(10, 0)).get()),
            "this depth stream has no intrinsics (the device reported no calibration), so mm coordinates cannot be "
            "converted");
}

TEST_F(ScriptedProbeTest, StallWithoutFramesAndAnOlderProbeNeverDetachesANewerOne) {
  start();
  auto first = run(request(10, 0));
  ASSERT_TRUE(wait_until([&] { return progress()["result"]["running"] == true; }));
  // Well apart, so that the first probe's stall ends while the second's still has time to run. A sleep,
  // as the stall limit reads the real clock and the probe offers no way to hand it another.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto second = run(request(11, 0));
  ASSERT_TRUE(wait_until([&] { return progress()["result"]["framesRequested"] == 11; }));
  // The first probe gets no more samples and ends by the stall rule.
  EXPECT_EQ(failure_of(first.get()),
            "no depth frames were captured at all: no new depth frame within 3 s (0 frames enqueued this run, 0 "
            "duplicate frames skipped)");
  // Its end leaves the newer probe attached, which then completes.
  EXPECT_EQ(progress(), progress_result(11, 0, true));
  push_depth(11);
  const ProbeOutcome done = second.get();
  ASSERT_EQ(failure_of(done), "result");
  EXPECT_EQ(done.value()["framesUsed"], 11);
}

TEST_F(ScriptedProbeTest, StallAfterSomeFramesGivesANotedResult) {
  start();
  auto probe = run(request(10, 0));
  ASSERT_TRUE(wait_until([&] { return progress()["result"]["running"] == true; }));
  push_depth(4);
  const ProbeOutcome outcome = probe.get();
  ASSERT_EQ(failure_of(outcome), "result");
  const auto& r = outcome.value();
  EXPECT_EQ(r["framesUsed"], 4);
  EXPECT_EQ(r["note"],
            "stopped early (4 / 10 frames): no new depth frame within 3 s (4 frames enqueued this run, 0 duplicate "
            "frames skipped)");
  EXPECT_EQ(r["summary"].get<std::string>().rfind("4 frames / ", 0), 0u);
}

// The result folder never stays relative: a relative station output root (from a relative
// configuration path) is anchored where the program stands when the probe runs.
TEST(AccuracyResultFolder, IsAlwaysAbsolute) {
  struct Case {
    const char* root;
    fs::path folder;
  };
  const Case cases[] = {
      {"out/station", fs::current_path() / "out" / "accuracy"},
      {"a/out/station", fs::current_path() / "a" / "out" / "accuracy"},
      {"station", fs::current_path() / "out" / "accuracy"},
      {"", fs::current_path() / "out" / "accuracy"},
      {"/var/lib/orx-station/out", "/var/lib/orx-station/accuracy"},
  };
  for (const auto& c : cases) EXPECT_EQ(accuracy_result_folder(fs::path(c.root)), c.folder) << c.root;
}

// ---- the simulated camera ------------------------------------------------------------------

constexpr const char* kSerial = "ORX00000000000000B8";

// Runs a probe on the simulated wall with the camera description `toml`; the result or a failure.
ProbeOutcome probe_simulated_wall(const std::string& toml, uint32_t frames, uint32_t warmup) {
  const orx::test::SimulatedCamera camera(kSerial, toml, "orx-accuracy-sim");
  const auto& profiles = camera.profiles();
  orx::live_session::LiveSessionSlot slot;
  std::mutex library_mutex;
  auto with_library = [&](const orx::live_session::DeviceLibraryBody& body) {
    std::lock_guard<std::mutex> hold(library_mutex);
    return body(camera.context(), std::nullopt);
  };
  auto started = orx::live_session::start_strict_session(slot, with_library, {},
                                                         {kSerial, 1, profiles.depth, profiles.left, profiles.right});
  if (!started) return ProbeFailure{started.error().raw};

  // A patch of the wall above the box and the ball, right of the band only the left eye sees.
  AccuracyProbeRequest r;
  r.session_id = *started;
  r.left = 360;
  r.top = 20;
  r.width = 120;
  r.height = 80;
  r.frames = frames;
  r.warmup_frames = warmup;
  r.baseline_mm = 50;
  r.current_distance_mm = 1900;  // the wall crosses the optical axis at 1.9 m
  ProbeOptions options;
  const orx::test::ScratchDir results("orx-accuracy-results");
  options.result_folder = results.path();
  ProbeBoard board;
  const ProbeOutcome outcome = accuracy_probe_main(slot, board, r, options);
  orx::live_session::stop_current_live_session(slot);
  if (outcome) {
    const nlohmann::json& result = outcome.value();
    EXPECT_TRUE(result.contains("savedTo"));
    if (result.contains("savedTo")) {
      EXPECT_TRUE(fs::exists(result["savedTo"].get<std::string>()));
    }
  }
  return outcome;
}

// Without depth noise the wall is graded from its geometry alone.
TEST(SimulatedCameraProbe, GradesTheWall) {
  const ProbeOutcome outcome = probe_simulated_wall("depth_noise = false\n", 10, 2);
  ASSERT_EQ(failure_of(outcome), "result");
  const auto& result = outcome.value();
  // The simulated camera runs in real time: under a sanitizer on a busy machine it can stall for the
  // probe's 3 s, and the probe then stops early and says so. The wall is graded from the frames it has.
  const int used = result["framesUsed"].get<int>();
  ASSERT_GE(used, 1);
  ASSERT_LE(used, 10);
  if (used < 10)
    EXPECT_EQ(result["note"].get<std::string>().rfind("stopped early (" + std::to_string(used) + " / 10 frames): ", 0),
              0u)
        << result["note"];
  else
    EXPECT_FALSE(result.contains("note")) << result["note"];
  EXPECT_GT(result["validRatio"].get<double>(), 0.95);
  EXPECT_NEAR(result["tiltDeg"].get<double>(), std::atan(0.35) * 180 / 3.14159265358979, 0.5);
  EXPECT_NEAR(result["planeDepthMm"].get<double>(), 1900, 5);
  EXPECT_LT(std::fabs(result["zErrorMm"].get<double>()), 5);
  EXPECT_LT(result["rmsErrorMm"].get<double>(), 2);
  EXPECT_EQ(result["baselineSource"], "manual");
  for (const char* key : {"fill", "planarity", "framePlanarity", "zError", "noise", "subpixel"}) {
    const auto& v = result["verdicts"][key];
    EXPECT_TRUE(v == "good" || v == "fair" || v == "poor") << key << " " << v;
  }
  EXPECT_EQ(result["verdicts"]["fill"], "good");
  EXPECT_EQ(result["verdicts"]["zError"], "good");
  EXPECT_EQ(result["temporalNoiseMm"].get<double>(), 0.0);
  std::cout << "simulated wall: " << result["summary"].get<std::string>() << "\n";
}

// With the simulator's stereo noise the probe measures what was configured: a per-frame sub-pixel RMS
// of sigma_d, and a temporal noise of z^2 sigma_d / (f B) at the wall's depth.
TEST(SimulatedCameraProbe, MeasuresTheConfiguredStereoNoise) {
  struct Case {
    const char* toml;
    double sigma_px;
  } cases[] = {
      {"", 0.08},  // the default
      {"[depth_noise]\ndisparity_sigma_px = 0.2\n", 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma_px);
    const ProbeOutcome outcome = probe_simulated_wall(c.toml, 40, 2);
    ASSERT_EQ(failure_of(outcome), "result");
    const auto& result = outcome.value();
    ASSERT_TRUE(result["subpixelRmsFramePx"].is_number());
    EXPECT_NEAR(result["subpixelRmsFramePx"].get<double>(), c.sigma_px, 0.15 * c.sigma_px);
    const double fx = result["intrinsics"]["fx"].get<double>();
    const double z = result["meanZMm"].get<double>();
    const double predicted = z * z * c.sigma_px / (fx * 50.0);
    EXPECT_NEAR(result["temporalNoiseMm"].get<double>(), predicted, 0.15 * predicted);
    std::cout << "sigma_d " << c.sigma_px << ": " << result["summary"].get<std::string>() << "\n";
  }
}

}  // namespace
