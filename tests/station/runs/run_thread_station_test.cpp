// The run thread behind the hardware station source on the simulated servo bus: "start" walks the arm
// through the taught poses, grabs through the station camera, and hands the arm back to the safe pose
// once; a "stop" in the middle of a pose parks the arm itself and the run ends as cancelled.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/station_test_util.h"
#include "station/runs/scripted_station.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "support/fixtures/scratch_dir.h"
#include "station/live_camera/station_camera.h"
#include "station/runs/run_manifest.h"
#include "station/runs/station_run_adapter.h"
#include "station/source/real_source.h"

namespace orx::station {
namespace {

using json = nlohmann::json;
using orx::testing::ServoBusSim;

constexpr const char* kConfig =
    "[robot]\n"
    "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]\n"
    "joint_limits = [[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]\n"
    "move_speed = 3000\n"
    "settle_s = 0.0\n"
    "park_time_ms = 100\n"
    "park_speed = 3000\n"
    "\n"
    "[[movements]]\n"
    "name = \"near\"\n"
    "center = [2048, 2048, 2048, 2048, 2048, 1200]\n"
    "up = [2048, 1900, 2048, 2048, 2048, 1200]\n"
    "down = [2048, 2200, 2048, 2048, 2048, 1200]\n"
    "left = [1900, 2048, 2048, 2048, 2048, 1200]\n"
    "right = [2200, 2048, 2048, 2048, 2048, 1200]\n"
    "\n"
    "[calibration]\npattern = \"6x4\"\nspacing_mm = 25.0\nmin_pairs = 12\nmin_pitch_px = 10.0\n"
    "expect_baseline_mm = 50.0\nbaseline_tolerance_mm = 1.5\n";

// Both eyes show a still board; the grab numbered `hold_at` waits until the run's stop flag is up.
class BoardReader : public live_camera::StationFrameReader {
 public:
  std::shared_ptr<source::StationRunContext> run;
  int hold_at = 0;
  std::mutex mutex;
  std::condition_variable grabbed;
  int grabs = 0;

  Result<live_camera::ChannelFrame, std::string> frame(live_camera::Pane, std::chrono::milliseconds) override {
    return fail(std::string("only pairs here"));
  }
  Result<std::pair<live_camera::ChannelFrame, live_camera::ChannelFrame>, std::string> pair(
      std::chrono::milliseconds) override {
    static runs::testing::FlatBoards boards(6, 4, 30);
    int n;
    {
      std::lock_guard held(mutex);
      n = ++grabs;
    }
    grabbed.notify_all();
    if (n == hold_at)
      for (int i = 0; i < 6000 && !run->cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    live_camera::ChannelFrame f;
    f.kind = live_camera::ChannelFrame::Kind::Jpeg;
    f.bytes = boards.at(320, 240);
    f.width = 640;
    f.height = 480;
    f.frame_set_id = std::to_string(n);
    return std::make_pair(f, f);
  }
  bool running() override { return true; }
  std::optional<std::string> reason() override { return std::nullopt; }
  std::string describe() override { return "scripted board"; }
};

struct StationFixture {
  station::test::ScratchDir dir;
  ServoBusSim bus{[] {
    ServoBusSim::Options o;
    o.time_scale = 0.02;
    return o;
  }()};
  std::shared_ptr<BoardReader> reader = std::make_shared<BoardReader>();
  std::shared_ptr<source::RealStationSource> source;

  StationFixture() {
    ::unsetenv("ORX_SIM_DIR");
    runs::install_station_run_loop();
    const auto path = dir.path() / "station.toml";
    orx::test::write_file(path, kConfig);
    source::OpenOptions options;
    options.selected_port = bus.port_path();
    options.output_root = dir.path() / "out";
    auto opened = source::open_station_source(path, std::make_shared<live_camera::StationCamera>(reader), options);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) source = *opened;
    reader->run = source->run_context_handle();
  }
  ~StationFixture() { source::set_station_run_spawner(nullptr); }

  // Waits for the run thread to end (bounded only against a hang).
  void join_run() {
    std::optional<std::thread> t;
    {
      std::lock_guard held(source->run_context().thread_mutex);
      t = std::exchange(source->run_context().thread, std::nullopt);
    }
    if (t && t->joinable()) t->join();
  }
  int parks() {
    std::lock_guard held(source->owner().mutex);
    int n = 0;
    for (const auto& l : source->owner().fields.arm_log.lines) n += l.rfind("safe pose: ", 0) == 0;
    return n;
  }
  source::RunResult result() {
    std::lock_guard held(source->run_context().result_mutex);
    return source->run_context().last_result.value_or(source::RunResult{});
  }
  StationState state() {
    std::lock_guard held(source->owner().mutex);
    return source->owner().fields.state;
  }
};

TEST(StationRunThread, StartWalksThePosesAndHandsTheArmBackOnce) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  auto started = f.source->command(source::StationCommandKind::start, json::object());
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ((**started)["planned"], 5);
  f.join_run();
  const source::RunResult r = f.result();
  EXPECT_EQ(r.line.rfind("only 5 usable calibration poses, fewer than [calibration].min_pairs = 12: ", 0), 0u)
      << r.line;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.captured, 5u);
  EXPECT_EQ(f.parks(), 1);
  EXPECT_EQ(f.state(), StationState::IDLE);
  EXPECT_FALSE(f.source->run_context().running.load());
  const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
  EXPECT_EQ(manifest["status"], "insufficient_pairs");
  EXPECT_EQ(manifest["poses"][4]["applied"], json::array({2200, 2048, 2048, 2048, 2048, 1200}));
  // The snapshot offers the next run.
  EXPECT_EQ(f.source->snapshot().primary_action, 1);
}

TEST(StationRunThread, AStopInsideAPoseParksOnceAndCancelsTheRun) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  f.reader->hold_at = 3;  // the first grab of the second pose
  auto started = f.source->command(source::StationCommandKind::start, json::object());
  ASSERT_TRUE(started.ok()) << started.error().message;
  {
    std::unique_lock lk(f.reader->mutex);
    ASSERT_TRUE(f.reader->grabbed.wait_for(lk, std::chrono::seconds(60), [&] { return f.reader->grabs >= 3; }));
  }
  auto stopped = f.source->command(source::StationCommandKind::stop, json::object());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ((**stopped)["parked_by"], "stop");
  f.join_run();
  const source::RunResult r = f.result();
  EXPECT_EQ(r.line,
            "Stopped by the operator: the result of this run is void (the captured images and manifest are kept for "
            "manual inspection)");
  EXPECT_EQ(f.parks(), 1);
  EXPECT_EQ(f.state(), StationState::IDLE);
  const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["poses"].size(), 1u);
}

}  // namespace
}  // namespace orx::station