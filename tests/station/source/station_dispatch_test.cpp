// The hardware source's dispatcher on the simulated servo bus: stop against the run's wrap-up, run
// starts and their refusals, one upload at a time, the configuration switch, and the pose-table and
// speed write-backs round-tripped on real files with the operator's formatting kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "support/servo_bus/servo_bus_sim.h"
#include "station/source/config_switch.h"
#include "station/source/dispatcher.h"
#include "station/source/real_source.h"
#include "station/source/station_snapshot.h"
#include "station/source/stub_source.h"
#include "station/station_test_util.h"

namespace orx::station::source {
namespace {

using json = nlohmann::json;
using orx::testing::ServoBusSim;

constexpr const char* kThreeGroups =
    "# three distances, taught by hand\r\n"
    "[[movements]]\r\n"
    "name = \"near\"\r\n"
    "center = [2048, 2048, 2048, 2048, 2048, 1200]\r\n"
    "up = [2048, 1900, 2048, 2048, 2048, 1200]\r\n"
    "down = [2048, 2200, 2048, 2048, 2048, 1200]\r\n"
    "left = [1900, 2048, 2048, 2048, 2048, 1200]\r\n"
    "right = [2200, 2048, 2048, 2048, 2048, 1200]  # keep\r\n"
    "\r\n"
    "[[movements]]\r\n"
    "name = \"mid\"\r\n"
    "center = [2048, 2048, 2100, 2048, 2048, 1200]\r\n"
    "up = [2048, 1900, 2100, 2048, 2048, 1200]\r\n"
    "down = [2048, 2200, 2100, 2048, 2048, 1200]\r\n"
    "left = [1900, 2048, 2100, 2048, 2048, 1200]\r\n"
    "right = [2200, 2048, 2100, 2048, 2048, 1200]\r\n"
    "\r\n"
    "[[movements]]\r\n"
    "name = \"far\"\r\n"
    "center = [2048, 2048, 2200, 2048, 2048, 1200]\r\n"
    "up = [2048, 1900, 2200, 2048, 2048, 1200]\r\n"
    "down = [2048, 2200, 2200, 2048, 2048, 1200]\r\n"
    "left = [1900, 2048, 2200, 2048, 2048, 1200]\r\n"
    "right = [2200, 2048, 2200, 2048, 2048, 1200]\r\n"
    "\r\n"
    "[[movements]]\r\n"
    "name = \"extra\"\r\n"
    "center = [2048, 2048, 2300, 2048, 2048, 1200]\r\n";

constexpr const char* kRobot =
    "[robot]\r\n"
    "# the arm on bench 2\r\n"
    "park_counts = [2043, 2092, 1195, 1250, 2000, 1200]\r\n"
    "joint_limits = [\r\n"
    "  [0, 4095], [0, 4095],\r\n"
    "  [0, 4095], [0, 4095],\r\n"
    "  [0, 4095], [1200, 1200],\r\n"
    "]\r\n"
    "move_speed = 3000   # fast on the bench\r\n"
    "settle_s = 0.0\r\n"
    "park_time_ms = 100\r\n"
    "park_speed = 3000\r\n"
    "\r\n";

constexpr const char* kCalibration =
    "\r\n[calibration]\r\npattern = \"8x6\"\r\nspacing_mm = 25.0\r\nmin_pairs = 12\r\nmin_pitch_px = 18.0\r\n"
    "expect_baseline_mm = 50.0\r\nbaseline_tolerance_mm = 1.5\r\n";

// Plays the calibration-run thread: it holds the arm until released (or cancelled), then makes the
// wrap-up claim and parks when it wins.
struct FakeRunThread {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> parks_by_run{0};
  std::atomic<int> spawned{0};
  bool fail_spawn = false;

  FakeRunThread() {
    set_station_run_spawner([this](std::shared_ptr<StationRunContext> run, RunPlan,
                                   std::shared_ptr<live_camera::StationCamera>) -> Status<StationCommandError> {
      if (fail_spawn)
        return fail(StationCommandError::make("station_run_unavailable", "the run thread could not start"));
      run->cancel = false;
      run->wrap_up_claimed = false;
      {
        std::lock_guard held(run->progress_mutex);
        run->progress = RunProgress{};
        run->progress.phase = 1;
      }
      run->running = true;
      ++spawned;
      std::lock_guard held(run->thread_mutex);
      run->thread = std::thread([this, run] {
        {
          // The cancel flag is a plain atomic (as the real run thread sees it), so look at it now and then.
          std::unique_lock lk(mutex);
          while (!go && !run->cancel.load()) cv.wait_for(lk, std::chrono::milliseconds(5));
        }
        bool expected = false;
        if (run->wrap_up_claimed.compare_exchange_strong(expected, true)) {
          std::shared_ptr<RealStationSource> source;
          {
            std::lock_guard held(run->source_mutex);
            source = run->source.lock();
          }
          if (source && end_calibration_run(*source).ok()) ++parks_by_run;
        }
        {
          std::lock_guard held(run->progress_mutex);
          run->progress.phase = 0;
        }
        run->running = false;
      });
      return Done{};
    });
  }
  ~FakeRunThread() { set_station_run_spawner(nullptr); }
  void release() {
    std::lock_guard lk(mutex);
    go = true;
    cv.notify_all();
  }
};

struct DispatchFixture {
  test::ScratchDir dir;
  ServoBusSim bus{[] {
    ServoBusSim::Options o;
    o.time_scale = 0.02;
    return o;
  }()};
  std::filesystem::path path;
  std::shared_ptr<RealStationSource> source;

  DispatchFixture() {
    ::unsetenv("ORX_SIM_DIR");
    path = dir.write("scripts/config.trovik.toml", std::string(kRobot) + kThreeGroups + kCalibration);
    source = open();
  }
  std::shared_ptr<RealStationSource> open() {
    OpenOptions options;
    options.selected_port = bus.port_path();
    auto opened = open_station_source(path, nullptr, options);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? *opened : nullptr;
  }
  CommandResult run(StationCommandKind kind, json args = json::object()) { return source->command(kind, args); }
  std::vector<std::string> arm_log() {
    std::lock_guard held(source->owner().mutex);
    return {source->owner().fields.arm_log.lines.begin(), source->owner().fields.arm_log.lines.end()};
  }
  int count_arm_lines(const std::string& prefix) {
    int n = 0;
    for (const auto& l : arm_log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  StationState state() {
    std::lock_guard held(source->owner().mutex);
    return source->owner().fields.state;
  }
};

TEST(StationStop, IdleStopIsHarmless) {
  DispatchFixture f;
  for (int i = 0; i < 2; ++i) {
    auto stopped = f.run(StationCommandKind::stop);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(**stopped, (json{{"stopped", false}, {"note", "idle: no calibration is running"}}));
  }
  EXPECT_EQ(f.source->station_log_lines().back(), "'Stop': idle, no calibration is running (stop is idempotent)");
}

TEST(StationStop, StopAgainstTheRunsWrapUpParksExactlyOnce) {
  FakeRunThread runs;
  DispatchFixture f;
  for (int round = 0; round < 6; ++round) {
    runs.go = false;
    const int parks_before = f.count_arm_lines("safe pose: ");
    const int run_parks_before = runs.parks_by_run.load();
    auto started = f.run(StationCommandKind::start);
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(f.state(), StationState::RUNNING);
    // The run finishes by itself at the same moment the operator presses stop.
    std::thread finisher([&] { runs.release(); });
    auto stopped = f.run(StationCommandKind::stop);
    finisher.join();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message;
    const std::string parked_by = (**stopped)["parked_by"];
    const bool run_parked = runs.parks_by_run.load() > run_parks_before;
    EXPECT_EQ(parked_by == "run", run_parked) << round;
    EXPECT_EQ(f.count_arm_lines("safe pose: "), parks_before + 1) << round;
    EXPECT_EQ(f.state(), StationState::IDLE);
    EXPECT_FALSE(f.source->run_context().running.load());
  }

  // Once stopped and parked, the run cannot move the arm again.
  auto moved = move_for_run(*f.source, "near.up", {2048, 1900, 2048, 2048, 2048, 1200}, 3000);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(station_error_code(moved.error().kind), std::string("arm_busy"));
}

TEST(StationRunStart, RefusalsAndPlans) {
  FakeRunThread runs;
  DispatchFixture f;
  // teach without auto: invalid_args even before the configuration is looked at.
  EXPECT_EQ(f.run(StationCommandKind::start, json{{"teach", true}}).error().code, "invalid_args");

  auto all_skipped = f.run(
      StationCommandKind::start,
      json{{"skip_poses",
            {"near.center", "near.up", "near.down", "near.left", "near.right", "mid.center", "mid.up", "mid.down",
             "mid.left", "mid.right", "far.center", "far.up", "far.down", "far.left", "far.right", "extra.center"}}});
  ASSERT_FALSE(all_skipped.ok());
  EXPECT_EQ(all_skipped.error().code, "station_run_poses_all_skipped");
  EXPECT_EQ(all_skipped.error().detail->rfind("skipping 16 poses this time: near.center", 0), 0u);

  auto skipped_auto = f.run(StationCommandKind::start, json{{"auto", true}, {"skip_poses", {"near.up"}}});
  EXPECT_EQ(skipped_auto.error().code, "station_auto_poses_skipped");

  // A stale skip name is only logged; the automatic plan takes the first three groups: 15 poses.
  auto automatic = f.run(StationCommandKind::start, json{{"auto", true}, {"skip_poses", {"gone.center"}}});
  ASSERT_TRUE(automatic.ok()) << automatic.error().message;
  EXPECT_EQ((**automatic)["planned"], 15);
  bool logged = false;
  for (const auto& l : f.source->station_log_lines())
    logged |= l == "these names were not found in the config and were ignored (the UI state may be stale): gone.center";
  EXPECT_TRUE(logged);

  // The previous run thread is still alive: no second run.
  auto again = f.run(StationCommandKind::continue_run);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "station_run_active");
  EXPECT_EQ(runs.spawned.load(), 1);
  ASSERT_TRUE(f.run(StationCommandKind::stop).ok());

  // A run thread that cannot start leaves the station idle, never stuck "Calibrating".
  runs.fail_spawn = true;
  auto broken = f.run(StationCommandKind::start);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().code, "station_run_unavailable");
  EXPECT_EQ(f.state(), StationState::IDLE);
  EXPECT_FALSE(f.source->run_context().running.load());
  auto snap = station_snapshot_json(*f.source);
  EXPECT_EQ((*snap)["primary"]["action"], "start");
  EXPECT_EQ((*snap)["primary"]["enabled"], true);
  runs.fail_spawn = false;

  auto teach = f.run(StationCommandKind::start, json{{"auto", true}, {"teach", true}});
  ASSERT_TRUE(teach.ok()) << teach.error().message;
  EXPECT_EQ((**teach)["movement"], "near");
  EXPECT_EQ((**teach)["counts"], (json{2048, 2048, 2048, 2048, 2048, 1200}));
}

// A board transport whose upload waits until the test lets it finish.
struct GatedTransport final : DeployTransport {
  std::promise<void> entered;
  std::shared_future<void> open_gate;
  explicit GatedTransport(std::shared_future<void> gate) : open_gate(std::move(gate)) {}
  bool is_available() override { return true; }
  DeployOutcome upload(const std::string&, const DeployRequest&) override { return finish("uploaded"); }
  DeployOutcome rollback(const std::string& name, const DeployRequest&) override { return finish("restored " + name); }
  DeployOutcome finish(std::string line) {
    entered.set_value();
    open_gate.wait();
    DeployOutcome out;
    out.report = DeployReport{std::move(line), "step 1\nstep 2", "", true, false, std::nullopt};
    return out;
  }
};

TEST(StationUpload, OneUploadAtATimeAcrossAConfigurationSwitch) {
  struct ResetFactory {
    ~ResetFactory() { set_deploy_transport_factory(nullptr); }
  } reset_factory;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::shared_ptr<GatedTransport> transport;
  set_deploy_transport_factory([&](const DeployTransportSettings& settings) -> std::shared_ptr<DeployTransport> {
    EXPECT_EQ(settings.board_data_folder, "/opt/dravolune-q218/current/data");
    if (!transport) transport = std::make_shared<GatedTransport>(opened);
    return transport;
  });
  DispatchFixture f;
  EXPECT_EQ(f.run(StationCommandKind::deploy).error().code, "deploy_no_result");
  auto started = f.run(StationCommandKind::deploy, json{{"restore_backup", " backup-7 "}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ((**started)["deploy"], "started");
  transport->entered.get_future().wait();
  EXPECT_EQ(f.source->station_log_lines().back(),
            "'Upload calibration': starting to copy backup backup-7 back to the board");

  auto second = f.run(StationCommandKind::deploy, json{{"restore_backup", "backup-8"}});
  EXPECT_EQ(second.error().code, "deploy_deploying");
  // A new source (as after a configuration switch) still sees the upload in flight.
  f.source->release_arm();
  auto other = f.open();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->command(StationCommandKind::deploy, json{{"restore_backup", "backup-9"}}).error().code,
            "deploy_deploying");

  gate.set_value();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (upload_in_progress() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  const json snap = *station_snapshot_json(*f.source);
  EXPECT_EQ(snap["deploy"], (json{{"line", "restored backup-7"}, {"state", "done"}}));
  EXPECT_EQ(snap["log"].back(), "step 2");
}

TEST(StationConfigSwitch, RefusedDuringTheManualWindowAndPortHandedOver) {
  DispatchFixture f;
  StationRuntime runtime(f.source, "station", std::nullopt);
  std::weak_ptr<RealStationSource> old = f.source;
  ASSERT_TRUE(f.run(StationCommandKind::release_torque).ok());
  auto busy = switch_station_config(f.path, runtime, nullptr);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().code, "station_busy");
  EXPECT_EQ(runtime.read_slot().kind, "station");
  ASSERT_TRUE(f.run(StationCommandKind::lock_torque).ok());

  const auto bad = f.dir.write("bad.toml", "[robot]\n");
  auto invalid = switch_station_config(bad, runtime, nullptr);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("configuration " + bad.string() + " cannot be used: ", 0), 0u);

  // The same serial port: the old source lets go of it, so the first attempt opens it.
  ASSERT_TRUE(store_selected_serial_port(runtime, f.bus.port_path()));
  int pauses = 0;
  SwitchOptions options;
  options.sleep = [&](std::chrono::milliseconds) { ++pauses; };
  f.source.reset();
  auto switched = switch_station_config(f.path, runtime, nullptr, options);
  ASSERT_TRUE(switched.ok()) << switched.error().message;
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(switched->kind, "station");
  auto probe = runtime.current_source()->probe_arm();
  EXPECT_TRUE(probe.ok()) << probe.error().message;

  // A port that cannot be opened: five attempts, four pauses, then the stub with the reason.
  ASSERT_TRUE(store_selected_serial_port(runtime, (f.dir.path() / "no-tty").string()));
  pauses = 0;
  auto failed = switch_station_config(f.path, runtime, nullptr, options);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(pauses, 4);
  EXPECT_EQ(failed.error().code, "arm_io");
  EXPECT_EQ(runtime.read_slot().kind, "stub");
  EXPECT_EQ(runtime.read_slot().reason->message, failed.error().message);
}

TEST(StationPoseEdits, WriteBacksKeepTheOperatorsFile) {
  DispatchFixture f;
  const std::string original = test::read_file(f.path);

  auto speed = f.run(StationCommandKind::set_move_speed, json{{"speed", 300}});
  ASSERT_TRUE(speed.ok()) << speed.error().message;
  EXPECT_EQ(**speed, (json{{"before", 3000},
                           {"changed", true},
                           {"clamped", false},
                           {"exact_speed", 303},
                           {"move_speed", 300},
                           {"note",
                            "config written back and reloaded: the next walk (including calibration capture) uses "
                            "this speed"},
                           {"park_speed", 300},
                           {"park_time_ms", 66},
                           {"reloaded", true},
                           {"speed", 300}}));
  std::string expected = original;
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("move_speed = 3000   # fast on the bench\r\n", "move_speed = 300\r\n");
  replace("park_time_ms = 100\r\n", "park_time_ms = 66\r\n");
  replace("park_speed = 3000\r\n", "park_speed = 300\r\n");
  EXPECT_EQ(test::read_file(f.path), expected);
  EXPECT_EQ(test::read_file(f.path.string() + ".bak"), original);
  auto same = f.run(StationCommandKind::set_move_speed, json{{"speed", 300}});
  EXPECT_EQ((**same)["changed"], false);
  const auto log = f.arm_log();
  EXPECT_NE(
      std::find(log.begin(), log.end(),
                "walk speed is already 300 (both paths use this number): no file written and the arm was not moved"),
      log.end());

  auto cell = f.run(StationCommandKind::set_axis,
                    json{{"movement", "near"}, {"pose", "right"}, {"joint", "j1"}, {"text", "5000"}});
  ASSERT_TRUE(cell.ok()) << cell.error().message;
  EXPECT_EQ(**cell, (json{{"after", 4095},
                          {"before", 2200},
                          {"changed", true},
                          {"clamped", true},
                          {"delta", 1895},
                          {"joint", "j1"},
                          {"reloaded", true},
                          {"requested", 5000}}));
  replace("right = [2200, 2048, 2048, 2048, 2048, 1200]  # keep\r\n",
          "right = [4095, 2048, 2048, 2048, 2048, 1200]\r\n");
  EXPECT_EQ(test::read_file(f.path), expected);
  EXPECT_EQ(f.source->station_log_lines().back(),
            "'Write pose': near.right axis Joint 1 set to 4095 (clamped by joint_limits, you asked for 5000)");

  auto cloned = f.run(StationCommandKind::clone_movement, json{{"source", "extra"}});
  ASSERT_TRUE(cloned.ok()) << cloned.error().message;
  EXPECT_EQ(**cloned, (json{{"movement", "extra-2"}, {"poses", {"center"}}, {"reloaded", true}, {"source", "extra"}}));
  auto added =
      f.run(StationCommandKind::add_pose, json{{"movement", "extra-2"}, {"pose", "p1"}, {"copy_from", "center"}});
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ((**added)["cells"], (json{"2048", "2048", "2300", "2048", "2048", "1200"}));
  auto empty_from = f.run(StationCommandKind::add_pose,
                          json{{"movement", "extra-2"}, {"pose", "p2"}, {"from", ""}, {"copy_from", "center"}});
  EXPECT_EQ(empty_from.error().code, "station_config");
  ASSERT_TRUE(f.run(StationCommandKind::delete_pose, json{{"movement", "extra-2"}, {"pose", "center"}}).ok());
  auto last = f.run(StationCommandKind::delete_pose, json{{"movement", "extra-2"}, {"pose", "p1"}});
  EXPECT_EQ(last.error().code, "station_config");
  EXPECT_EQ(test::read_file(f.path).rfind(expected, 0), 0u);  // everything before the new group is untouched
  EXPECT_NE(
      test::read_file(f.path).find("\n[[movements]]\nname = \"extra-2\"\np1 = [2048, 2048, 2300, 2048, 2048, 1200]\n"),
      std::string::npos);
  const json snap = *station_snapshot_json(*f.source);
  EXPECT_EQ(snap["poses"]["rows"].back()["label"], "extra-2.p1");
}

TEST(StationPoseEdits, NudgeWalkRequests) {
  DispatchFixture f;
  // Hold the walk thread back: the joint-move flag makes it wait, so the slots can be watched.
  auto walk = [&](const char* pose) {
    return f.run(StationCommandKind::nudge_to, json{{"movement", "near"}, {"pose", pose}, {"walk", true}});
  };
  EXPECT_EQ(walk("nowhere").error().code, "station_config");
  EXPECT_EQ(
      f.run(StationCommandKind::nudge_to, json{{"movement", "near"}, {"pose", "up"}, {"walk", true}, {"joint", "j1"}})
          .error()
          .message,
      "walk:true and joint cannot be given together: to write one cell give joint + text (without walk), to walk "
      "this row directly give only movement/pose/walk");
  {
    std::lock_guard held(f.source->owner().mutex);
    f.source->owner().fields.manual_deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  }
  auto refused = walk("up");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((**refused)["walk"]["requested"], "refused");
  {
    std::lock_guard held(f.source->owner().mutex);
    f.source->owner().fields.manual_deadline.reset();
  }
  auto unchanged = f.run(StationCommandKind::nudge_to,
                         json{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "1900"}});
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ((**unchanged)["walk"], (json{{"label", "near.up"}, {"reason", ""}, {"requested", "unchanged"}}));
  auto edited = f.run(StationCommandKind::nudge_to,
                      json{{"movement", "near"}, {"pose", "up"}, {"joint", "j2"}, {"text", "-100"}});
  ASSERT_TRUE(edited.ok());
  const std::string requested = (**edited)["walk"]["requested"];
  EXPECT_TRUE(requested == "moving" || requested == "queued") << requested;
  EXPECT_EQ((**edited)["after"], 1800);
}

}  // namespace
}  // namespace orx::station::source