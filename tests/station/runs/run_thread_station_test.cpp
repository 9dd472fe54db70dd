// The run thread behind the hardware station source on the simulated servo bus: "start" walks the arm
// through the taught poses, grabs through the station camera, and hands the arm back to the safe pose
// once; a "stop" in the middle of a pose parks the arm itself and the run ends as cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/ipc/station_command_table.h"
#include "station/ipc/station_shutdown.h"
#include "station/station_test_util.h"
#include "station/runs/scripted_station.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "support/fixtures/scratch_dir.h"
#include "station/live_camera/live_session_frame_reader.h"
#include "station/live_camera/station_camera.h"
#include "station/source/live_slot_fixture.h"
#include "station/runs/calibration_run.h"
#include "station/runs/run_loop.h"
#include "station/runs/run_manifest.h"
#include "station/source/real_source.h"
#include "station/source/run_station_port.h"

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

// Every wait of these tests on another thread: long enough for any machine, short of a hung CI.
constexpr std::chrono::milliseconds kBound{120'000};

// Polls `done` (a flag another thread raises) until it holds; false once the bound passed.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The station as the run sees it, with a hook at the computation entry.
class ObservedStation final : public runs::RunStation {
 public:
  ObservedStation(std::shared_ptr<runs::RunStation> inner, std::function<void()> on_computation)
      : inner_(std::move(inner)), on_computation_(std::move(on_computation)) {}
  Result<JointMoveReport, StationError> move_to_pose(const ArmClaim& run, const std::string& label,
                                                     const Counts6& counts, uint16_t speed) override {
    return inner_->move_to_pose(run, label, counts, speed);
  }
  Status<StationError> enter_computation(const ArmClaim& run) override {
    auto entered = inner_->enter_computation(run);
    if (on_computation_) on_computation_();
    return entered;
  }
  Result<runs::ParkReport, StationError> end_calibration_run(ArmClaim run, runs::RunEnd end) override {
    if (on_end) on_end();
    return inner_->end_calibration_run(std::move(run), end);
  }
  std::function<void()> on_end;  // called as the run's own wrap-up parks
  void push_station_log(std::string line) override { inner_->push_station_log(std::move(line)); }
  Status<std::string> start_upload() override { return inner_->start_upload(); }

 private:
  std::shared_ptr<runs::RunStation> inner_;
  std::function<void()> on_computation_;
};

// Both eyes show a still board; the grab numbered `hold_at` waits until the run's stop flag is up.
class BoardReader : public live_camera::StationFrameReader {
 public:
  std::atomic<runs::RunState*> run{nullptr};  // of the run started last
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
    if (n == hold_at) {
      EXPECT_TRUE(eventually([&] { return run.load()->cancel.load(); })) << "no stop came";
    }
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
  std::optional<std::string> device_serial() override { return "ORX1F2E3D4C5B6A7980"; }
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

  std::function<void()> on_computation, on_end;

  explicit StationFixture(const std::string& config = kConfig) {
    ::unsetenv("ORX_SIM_DIR");
    const auto path = dir.path() / "station.toml";
    orx::test::write_file(path, config);
    source::OpenOptions options;
    options.selected_port = bus.port_path();
    options.output_root = dir.path() / "out";
    auto services = std::make_shared<source::StationServices>();
    services->run_body = [this](const RunPlan& plan, const runs::RunPorts& ports, runs::RunState& state) {
      reader->run = &state;
      runs::RunPorts observed = ports;
      auto station = std::make_shared<ObservedStation>(ports.station(), on_computation);
      station->on_end = on_end;
      observed.station = [station]() -> std::shared_ptr<runs::RunStation> { return station; };
      runs::station_run_thread_body(plan, observed, state);
    };
    options.services = std::move(services);
    auto opened = source::open_station_source(path, std::make_shared<live_camera::StationCamera>(reader), options);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    if (opened.ok()) source = *opened;
  }

  // Waits for the run to end and joins it.
  void join_run() { ASSERT_TRUE(source->calibration_run().finish(kBound)) << "the run did not end"; }
  int parks() {
    int n = 0;
    for (const auto& l : source->arm_session().owner().log_lines()) n += l.rfind("safe pose: ", 0) == 0;
    return n;
  }
  runs::RunResult result() { return source->calibration_run().last_result().value_or(runs::RunResult{}); }
  StationState state() { return source->arm_session().owner().state(); }
};

TEST(StationRunThread, StartWalksThePosesAndHandsTheArmBackOnce) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  auto started = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ((**started)["planned"], 5);
  f.join_run();
  const runs::RunResult r = f.result();
  EXPECT_EQ(r.line.rfind("only 5 usable calibration poses, fewer than [calibration].min_pairs = 12: ", 0), 0u)
      << r.line;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.captured, 5u);
  // The result names the camera the run calibrated: its package belongs on that camera's board.
  EXPECT_EQ(r.camera_serial, "ORX1F2E3D4C5B6A7980");
  EXPECT_EQ(f.parks(), 1);
  EXPECT_EQ(f.state(), StationState::IDLE);
  EXPECT_FALSE(f.source->calibration_run().running());
  const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
  EXPECT_EQ(manifest["status"], "insufficient_pairs");
  EXPECT_EQ(manifest["poses"][4]["applied"], json::array({2200, 2048, 2048, 2048, 2048, 1200}));
  // The snapshot offers the next run.
  EXPECT_EQ(f.source->snapshot().primary_action, source::PrimaryAction::next_unit);
}

TEST(StationRunThread, AStopInsideAPoseParksOnceAndCancelsTheRun) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  f.reader->hold_at = 3;  // the first grab of the second pose
  auto started = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
  ASSERT_TRUE(started.ok()) << started.error().message;
  {
    std::unique_lock lk(f.reader->mutex);
    ASSERT_TRUE(f.reader->grabbed.wait_for(lk, kBound, [&] { return f.reader->grabs >= 3; }));
  }
  auto stopped = ipc::call_station_command(source::StationCommandKind::stop, json::object(), *f.source);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ((**stopped)["parked_by"], "stop");
  f.join_run();
  const runs::RunResult r = f.result();
  EXPECT_EQ(r.line,
            "Stopped by the operator: the result of this run is void (the captured images and manifest are kept for "
            "manual inspection)");
  EXPECT_EQ(f.parks(), 1);
  EXPECT_EQ(f.state(), StationState::IDLE);
  const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["poses"].size(), 1u);
}

// The computation is never interrupted, so a stop during it cannot cancel the run: its reply must give
// the run's own ending, as published, not "cancelled".
TEST(StationRunThread, AStopDuringTheComputationRepliesWithTheRunsOwnResult) {
  std::string config = kConfig;
  config.replace(config.find("min_pairs = 12"), 14, "min_pairs = 2");
  StationFixture f(config);
  std::promise<void> entered;
  auto in_computation = entered.get_future();
  // Held inside the computation entry until a stop has begun: the stop lands while the run computes.
  f.on_computation = [&] {
    entered.set_value();
    EXPECT_TRUE(eventually([&] { return f.reader->run.load()->cancel.load(); })) << "no stop came";
  };
  ASSERT_TRUE(f.source);
  auto started = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_EQ(in_computation.wait_for(kBound), std::future_status::ready);
  auto stopped = ipc::call_station_command(source::StationCommandKind::stop, json::object(), *f.source);
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  f.join_run();
  const runs::RunResult r = f.result();
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ((**stopped)["parked_by"], "stop");
  EXPECT_EQ((**stopped)["cancelled"], false);
  EXPECT_EQ((**stopped)["result"], (json{{"ok", r.ok}, {"line", r.line}}));
  EXPECT_EQ((**stopped)["note"].get<std::string>().rfind("The stop came during the calibration computation", 0), 0u)
      << (**stopped)["note"];
  EXPECT_EQ(f.parks(), 1);
  const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
  EXPECT_NE(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["line"], r.line);
}

// A stop signal or a closed window while a run goes: the program's wind-down stops the run whatever its
// phase, so the arm is parked and the run has ended with its manifest before the program goes on, and
// it reports what it did for the exit code: settled when nothing was going or all of it ended, not when
// its own bound passed with the run still computing.
TEST(StationWindDown, AStopAtExitParksAndEndsTheRunInEveryPhase) {
  enum class Phase { idle, pose, computation };
  // How the arm answers from the stop on: as it should, not at all (a hung controller: no reply, no
  // move), or with a position cache that no longer refreshes.
  enum class Arm { sound, hung, frozen_cache };
  struct Case {
    const char* name;
    Phase phase;
    std::optional<std::chrono::milliseconds> bound;  // none: the station's own for its configuration
    bool stopped;                                    // a run was held and stopped
    bool settled;                                    // what the exit makes of it: 0, or 8 for what was left
    const char* said;
    Arm arm = Arm::sound;
    // What the stopped run's manifest says of the arm; none: the run wrote its own ending.
    const char* manifest_arm = nullptr;
  };
  const Case cases[] = {
      {"idle", Phase::idle, std::nullopt, false, true, nullptr},
      {"in_a_pose", Phase::pose, std::nullopt, true, true,
       "[station] stopped the calibration run before exiting: This run was cancelled: the arm is back in the safe "
       "pose",
       Arm::sound, "parked"},
      {"in_the_computation", Phase::computation, std::nullopt, true, true,
       "[station] stopped the calibration run before exiting: "},
      // Frames written are not a park: an arm that does not answer is not "back in the safe pose", and the
      // stop that sent it there was not refused.
      {"the_arm_hangs", Phase::pose, std::nullopt, true, false,
       "[station] stopped the calibration run before exiting, but the arm was not confirmed in the safe pose: the arm "
       "was sent back to the safe pose but did not confirm that it got there: the arm did not answer the position "
       "read before the move",
       Arm::hung, "not_confirmed"},
      {"a_cache_that_cannot_confirm", Phase::pose, std::nullopt, true, false,
       "[station] stopped the calibration run before exiting: This run was cancelled: the arm was sent back to the "
       "safe pose, but it cannot confirm that it got there (arrival could not be confirmed: the controller's "
       "position cache did not refresh",
       Arm::frozen_cache, "not_confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = kConfig;
    config.replace(config.find("min_pairs = 12"), 14, "min_pairs = 2");
    // A short arm time-out: a hung arm's park waits it out whole.
    config.replace(config.find("settle_s = 0.0"), 14, "settle_s = 0.0\ntimeout_s = 1.0");
    StationFixture f(config);
    ASSERT_TRUE(f.source);
    std::promise<void> entered;
    auto in_computation = entered.get_future();
    if (c.phase == Phase::computation)
      f.on_computation = [&] {
        entered.set_value();
        EXPECT_TRUE(eventually([&] { return f.reader->run.load()->cancel.load(); })) << "no stop came";
      };
    else
      f.reader->hold_at = 3;  // the first grab of the second pose
    if (c.phase != Phase::idle) {
      auto started = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
      ASSERT_TRUE(started.ok()) << started.error().message;
    }
    if (c.phase == Phase::pose) {
      std::unique_lock lk(f.reader->mutex);
      ASSERT_TRUE(f.reader->grabbed.wait_for(lk, kBound, [&] { return f.reader->grabs >= 3; }));
    } else if (c.phase != Phase::idle) {
      ASSERT_EQ(in_computation.wait_for(kBound), std::future_status::ready);
    }
    if (c.arm == Arm::hung)
      f.bus.set_responder([](const orx::testing::BusFrame&) { return std::vector<uint8_t>{}; });
    else if (c.arm == Arm::frozen_cache)
      f.bus.set_fault(ServoBusSim::Fault::frozen_cache);
    std::vector<std::string> said;
    ipc::StationShutdownBounds bounds;
    if (c.bound) bounds.run_wait = *c.bound;
    const ipc::StationWindDown did = ipc::wind_down_station(
        f.source, [&](const std::string& line) { said.push_back(line); }, bounds);
    EXPECT_EQ(did.run.has_value(), c.stopped);
    EXPECT_EQ(ipc::shutdown_outcome(did) == core::ShutdownOutcome::settled, c.settled);
    if (!c.said) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.front().rfind(c.said, 0), 0u) << said.front();
    // The stop ran on the wind-down's own thread: nothing else holds the source.
    EXPECT_EQ(f.source.use_count(), 1);
    f.join_run();
    EXPECT_FALSE(f.source->calibration_run().running());
    EXPECT_EQ(f.parks(), 1);
    EXPECT_EQ(f.state(), StationState::IDLE);
    const runs::RunResult r = f.result();
    ASSERT_FALSE(r.run_dir.empty());
    const auto manifest = json::parse(orx::test::read_file(std::filesystem::path(r.run_dir) / runs::kRunManifestName));
    ASSERT_TRUE(manifest.is_object());
    if (c.manifest_arm) {
      EXPECT_EQ(manifest["status"], "cancelled");
      EXPECT_EQ(manifest["line"], "Stopped by the operator");
      EXPECT_EQ(manifest.value("arm", ""), c.manifest_arm) << manifest.dump(1);
      EXPECT_EQ(manifest.value("arm_reason", "x").empty(), std::string(c.manifest_arm) == "parked");
    } else {
      EXPECT_FALSE(manifest.contains("arm")) << manifest.dump(1);
    }
  }
}

// A stop (here the wind-down's) that finds the run already parking by itself waits for that park, and
// the park's outcome is its answer: a failed wrap-up park is no settled stop, and the run's result is not
// ok.
TEST(StationWindDown, AFailedParkOfTheRunsOwnWrapUpIsTheStopsAnswer) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  std::vector<std::string> said;
  std::optional<ipc::StationWindDown> did;
  std::thread wind_down;
  std::atomic<bool> launched{false};  // `wind_down` is set on the run's thread: read it only after this
  // The run's wrap-up has taken the claim: the arm's line goes dead, and the wind-down's stop comes in
  // before the park is sent.
  f.on_end = [&] {
    f.bus.hang_up();
    wind_down = std::thread(
        [&] { did = ipc::wind_down_station(f.source, [&](const std::string& line) { said.push_back(line); }); });
    launched.store(true);
    EXPECT_TRUE(eventually([&] { return f.reader->run.load()->cancel.load(); })) << "no stop came";
  };
  auto started = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_TRUE(eventually([&] { return launched.load(); }));
  wind_down.join();
  f.join_run();
  ASSERT_TRUE(did);
  ASSERT_TRUE(did->run);
  EXPECT_EQ(runs::arm_ending(*did->run->stopped).arm, runs::ArmReturn::not_returned);
  EXPECT_EQ(ipc::shutdown_outcome(*did), core::ShutdownOutcome::unsettled);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said.front().rfind("[station] stopped the calibration run before exiting, but the arm was not returned to "
                               "the safe pose: arm serial I/O failed",
                               0),
            0u)
      << said.front();
  const runs::RunResult r = f.result();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.line.find(" (returning to the safe pose failed: arm serial I/O failed"), std::string::npos) << r.line;
  EXPECT_EQ(f.state(), StationState::IDLE);
}

// Two starts at the same instant (a double click, or the window and the unattended mode): exactly one
// run starts, the other start is refused as a run already running, and never waits for that run.
TEST(StationRunThread, TwoStartsAtOnceStartOneRun) {
  StationFixture f;
  ASSERT_TRUE(f.source);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    int first_grab;
    {
      std::lock_guard held(f.reader->mutex);
      first_grab = f.reader->grabs + 1;
      f.reader->hold_at = first_grab;  // the run waits there for the stop
    }
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<ipc::StationCommandValue> replies;
    std::latch go(2);
    auto start = [&] {
      go.arrive_and_wait();
      auto reply = ipc::call_station_command(source::StationCommandKind::start, json::object(), *f.source);
      std::lock_guard held(mutex);
      replies.push_back(std::move(reply));
      answered.notify_all();
    };
    std::thread a(start), b(start);
    {
      std::unique_lock lk(mutex);
      // Both answer while the first run is held; a start that waited for the run would not.
      EXPECT_TRUE(answered.wait_for(lk, kBound, [&] { return replies.size() == 2; }));
    }
    {
      std::unique_lock lk(f.reader->mutex);
      ASSERT_TRUE(f.reader->grabbed.wait_for(lk, kBound, [&] { return f.reader->grabs >= first_grab; }));
    }
    ASSERT_TRUE(ipc::call_station_command(source::StationCommandKind::stop, json::object(), *f.source).ok());
    a.join();
    b.join();
    f.join_run();
    if (f.source->calibration_run().running()) {  // a second run nobody asked for
      ASSERT_TRUE(ipc::call_station_command(source::StationCommandKind::stop, json::object(), *f.source).ok());
      f.join_run();
    }
    ASSERT_EQ(replies.size(), 2u);
    int ok = 0;
    for (const auto& r : replies) {
      if (r.ok()) {
        ++ok;
      } else {
        EXPECT_EQ(r.error().code, "station_run_active") << r.error().message;
      }
    }
    EXPECT_EQ(ok, 1);
  }
}

// The run's camera never counts one frame set twice: once the live session stops delivering, a grab
// fails instead of answering the last set again, and a failed capture (an unplugged camera) is
// reported as such, so that the run ends instead of "capturing" the same images pose after pose.
TEST(StationRunCamera, EveryGrabNeedsANewerFrameSetAndAFailedCaptureIsReported) {
  source::test::LiveSlotFixture live;
  live.start_session(7);
  live.session->statistics = std::make_shared<base::Guarded<live_session::LiveSessionStatistics>>();
  auto camera = std::make_shared<live_camera::StationCamera>(
      std::make_shared<live_camera::LiveSessionFrameReader>(live.slot), std::chrono::milliseconds(50));
  const std::shared_ptr<runs::RunCamera> grabs = source::station_run_camera(camera);
  live.publish_default(1);
  ASSERT_TRUE(grabs->grab_pair().ok());
  auto again = grabs->grab_pair();
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("(frame set stuck at 1)"), std::string::npos) << again.error();
  EXPECT_EQ(grabs->capture_failure(), std::nullopt);
  live.publish_default(2);
  ASSERT_TRUE(grabs->grab_pair().ok());

  live.session->statistics->lock()->worker_error = "camera removed";
  live.session->sinks->publish_capture_failure("camera removed");
  auto lost = grabs->grab_pair();
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().find("the live session's capture has stopped: camera removed"), std::string::npos)
      << lost.error();
  EXPECT_EQ(grabs->capture_failure(), "camera removed");

  // The camera plugged in again under a new session: its first set is a new capture whatever its id.
  live.start_session(8);
  live.publish_default(1);
  EXPECT_TRUE(grabs->grab_pair().ok());
}

// Both eyes show the board where the arm's servos really stand (joint 2 moves it across, joint 4 up and
// down), as the simulated station's camera does; no pair at all while `live` is false.
class ArmBoardReader final : public live_camera::StationFrameReader {
 public:
  explicit ArmBoardReader(ServoBusSim& bus) : bus_(bus) {}
  std::atomic<bool> live{true};

  Result<live_camera::ChannelFrame, std::string> frame(live_camera::Pane, std::chrono::milliseconds) override {
    return fail(std::string("only pairs here"));
  }
  Result<std::pair<live_camera::ChannelFrame, live_camera::ChannelFrame>, std::string> pair(
      std::chrono::milliseconds) override {
    if (!live.load()) return fail(std::string("no live session is running"));
    static runs::testing::FlatBoards boards(6, 4, 30);
    const auto at = bus_.positions();
    live_camera::ChannelFrame f;
    f.kind = live_camera::ChannelFrame::Kind::Jpeg;
    f.bytes = boards.at(320 + (at[1] - 2048) * 1.0, 240 + (at[3] - 2048) * 0.1);
    f.width = 640;
    f.height = 480;
    f.frame_set_id = std::to_string(++sets_);
    return std::make_pair(f, f);
  }
  bool running() override { return live.load(); }
  std::optional<std::string> reason() override { return std::nullopt; }
  std::string describe() override { return "the arm's board"; }
  std::optional<std::string> device_serial() override { return "ORX1F2E3D4C5B6A7980"; }

 private:
  ServoBusSim& bus_;
  std::atomic<uint64_t> sets_{0};
};

// `safe` and `lock_torque` on an arm whose position cache cannot confirm the walk to the safe pose. With
// the camera live, a view that did not change is an arm that stands still: not ok, and the station in
// ERROR as after any doubted park. A view that changed (a frozen cache on an arm that moves), or no view
// at all, leaves the honest "cannot confirm" note; a walk the arm confirms says it was confirmed.
TEST(StationArmView, SafeAndLockTorqueJudgeAWalkTheCacheCannotConfirmByTheView) {
  using Fault = ServoBusSim::Fault;
  using source::StationCommandKind;
  struct Case {
    const char* name;
    Fault fault;
    bool live;
    StationCommandKind command;
    bool ok;
    std::string says;  // the error's message, or in the reply's note
    StationState state;
  };
  const std::string still =
      "the arm was sent back to the safe pose but did not confirm that it got there: the arm could not confirm the "
      "move to the safe pose and the view did not change from the one before the move (every chessboard corner "
      "within 1 px): the arm stands still";
  const Case cases[] = {
      {"stalled_safe", Fault::stalled, true, StationCommandKind::safe, false, still, StationState::ERROR},
      {"stalled_lock_torque", Fault::stalled, true, StationCommandKind::lock_torque, false, still, StationState::ERROR},
      {"stalled_safe_without_a_view", Fault::stalled, false, StationCommandKind::safe, true,
       "cannot confirm that it got there", StationState::IDLE},
      {"frozen_cache_safe_on_an_arm_that_moves", Fault::frozen_cache, true, StationCommandKind::safe, true,
       "cannot confirm that it got there", StationState::IDLE},
      {"healthy_safe", Fault::none, true, StationCommandKind::safe, true, "confirmed=true", StationState::IDLE},
      {"healthy_lock_torque", Fault::none, true, StationCommandKind::lock_torque, true, "", StationState::IDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station::test::ScratchDir dir;
    ServoBusSim bus{[] {
      ServoBusSim::Options o;
      o.time_scale = 0.02;
      return o;
    }()};
    auto reader = std::make_shared<ArmBoardReader>(bus);
    reader->live = c.live;
    ::unsetenv("ORX_SIM_DIR");
    const auto path = dir.path() / "station.toml";
    orx::test::write_file(path, kConfig);
    source::OpenOptions options;
    options.selected_port = bus.port_path();
    auto opened = source::open_station_source(path, std::make_shared<live_camera::StationCamera>(reader), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    source::RealStationSource& station = **opened;
    if (c.command == StationCommandKind::lock_torque) {
      auto released = ipc::call_station_command(StationCommandKind::release_torque, json::object(), station);
      ASSERT_TRUE(released.ok()) << released.error().message;
      bus.set_positions({2048, 2048, 2048, 2048, 2048, 1200});  // the operator's hand moved the limp arm
    }
    bus.set_fault(c.fault);
    auto answered = ipc::call_station_command(c.command, json::object(), station);
    const std::vector<std::string> arm_log = station.arm_session().owner().log_lines();
    if (!c.ok) {
      ASSERT_FALSE(answered.ok()) << (*answered ? (*answered)->dump() : "null");
      EXPECT_EQ(answered.error().code, "arm_park_unconfirmed");
      EXPECT_EQ(answered.error().message, c.says);
    } else {
      ASSERT_TRUE(answered.ok()) << answered.error().message;
      const std::string note = *answered ? (**answered).value("note", "") : "";
      EXPECT_NE(note.find(c.says), std::string::npos) << note;
      if (c.command == StationCommandKind::safe) {
        EXPECT_EQ((**answered)["confirmed"], c.fault == Fault::none);
      }
      if (c.fault == Fault::none) {
        EXPECT_EQ(note.find("no position readback"), std::string::npos) << note;
        for (const std::string& line : arm_log)
          EXPECT_EQ(line.find("open loop, no position confirmation"), std::string::npos) << line;
      }
    }
    if (c.command == StationCommandKind::lock_torque && c.ok) {
      EXPECT_NE(std::find_if(arm_log.begin(), arm_log.end(),
                             [](const std::string& l) { return l.find("the arm confirmed the safe pose") != l.npos; }),
                arm_log.end());
    }
    EXPECT_EQ(station.arm_session().owner().state(), c.state);
  }
}

}  // namespace
}  // namespace orx::station
