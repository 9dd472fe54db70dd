// The hardware source's dispatcher on the simulated servo bus: stop against the run's wrap-up, run
// starts and their refusals, one upload at a time, the configuration switch, and the pose-table and
// speed write-backs round-tripped on real files with the operator's formatting kept.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/text.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "station/arm/arm_instructions.h"
#include "station/ipc/station_command_table.h"
#include "station/ipc/station_views.h"
#include "station/deploy/deploy_fixtures.h"
#include "station/ipc/deploy_adapter.h"
#include "station/live_camera/station_camera.h"
#include "station/source/config_switch.h"
#include "station/source/dispatcher.h"
#include "station/source/real_source.h"
#include "station/source/station_snapshot.h"
#include "station/source/stub_source.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"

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

// Every wait of these tests on another thread: long enough for any machine, short of a hung CI.
constexpr std::chrono::milliseconds kBound{120'000};

// Plays the calibration run's body: it holds the arm until released (or cancelled), then parks when the
// claim is still its own (no stop took it first). `fail_at_once` makes it throw before anything.
struct FakeRunThread {
  std::mutex mutex;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> parks_by_run{0};
  std::atomic<int> spawned{0};
  bool fail_at_once = false;
  std::string camera_serial;  // of the last plan started

  // Waits until `n` runs have begun, within the bound.
  bool wait_spawned(int n) {
    std::unique_lock lk(mutex);
    return cv.wait_for(lk, kBound, [&] { return spawned.load() >= n; });
  }

  runs::RunBody body() {
    return [this](const RunPlan& plan, const runs::RunPorts& ports, runs::RunState& run) {
      {
        std::lock_guard held(mutex);
        camera_serial = plan.camera_serial;
        ++spawned;
      }
      cv.notify_all();
      if (fail_at_once) throw std::runtime_error("injected fault");
      {
        // The cancel flag is a plain atomic (as the real run sees it), so look at it now and then.
        std::unique_lock lk(mutex);
        const auto give_up = std::chrono::steady_clock::now() + kBound;
        while (!go && !run.cancel.load() && std::chrono::steady_clock::now() < give_up)
          cv.wait_for(lk, std::chrono::milliseconds(5));
      }
      if (std::optional<ArmClaim> claim = run.claim.take())
        if (ports.station()->end_calibration_run(std::move(*claim), runs::RunEnd::not_computed).ok()) ++parks_by_run;
      run.progress.lock()->phase = runs::RunPhase::idle;
    };
  }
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
  std::shared_ptr<live_camera::StationCamera> camera;
  std::shared_ptr<RealStationSource> source;
  // Every source this fixture opens shares these, as the sources a runtime opens do.
  std::shared_ptr<StationServices> services;

  explicit DispatchFixture(runs::RunBody run_body = {}, DeployTransportFactory make_transport = {})
      : services(std::make_shared<StationServices>()) {
    services->run_body = std::move(run_body);
    services->make_transport = std::move(make_transport);
    ::unsetenv("ORX_SIM_DIR");
    path = dir.write("scripts/config.trovik.toml", std::string(kRobot) + kThreeGroups + kCalibration);
    source = open();
  }
  std::shared_ptr<RealStationSource> open() {
    OpenOptions options;
    options.selected_port = bus.port_path();
    options.services = services;
    auto opened = open_station_source(path, camera, options);
    EXPECT_TRUE(opened.ok()) << opened.error().message;
    return opened.ok() ? *opened : nullptr;
  }
  ipc::StationCommandValue run(StationCommandKind kind, json args = json::object()) {
    return ipc::call_station_command(kind, args, *source);
  }
  std::vector<std::string> arm_log() { return source->arm_session().owner().log_lines(); }
  int count_arm_lines(const std::string& prefix) {
    int n = 0;
    for (const auto& l : arm_log()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  StationState state() { return source->arm_session().owner().state(); }
};

// A joint that never moves (a silent servo): `safe` fails as the park would, and the snapshot's log
// says that the arm did not confirm the move instead of passing it as a plain success.
TEST(StationArmCommands, AMoveTheArmDoesNotConfirmIsReportedAsSuch) {
  DispatchFixture f;
  ASSERT_TRUE(f.source);
  f.bus.set_silent_servo(3);  // joint 3 stays at 2048, the safe pose has 1195
  auto moved = f.run(StationCommandKind::safe);
  ASSERT_FALSE(moved.ok()) << (*moved)->dump();
  EXPECT_EQ(moved.error().code, "arm_park_unconfirmed");
  EXPECT_EQ(moved.error().message,
            "the arm was sent back to the safe pose but did not confirm that it got there: after the move the arm "
            "reads off its targets beyond the tolerance band: axis 3 at 2048, sent 1195");
  const auto log = f.source->snapshot().log;
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "  move NOT confirmed: after the move the arm reads off its targets beyond the tolerance band: "
                      "axis 3 at 2048, sent 1195"),
            log.end());
  // A doubted park is an error the operator must see, as a doubted lock leaves it.
  EXPECT_EQ(f.state(), StationState::ERROR);
  EXPECT_EQ(f.source->snapshot().message,
            "Error: see the last reason in the log (the arm will not keep moving by itself)");

  f.bus.set_silent_servo(0);
  auto healthy = f.run(StationCommandKind::safe);
  ASSERT_TRUE(healthy.ok()) << healthy.error().message;
  EXPECT_EQ((**healthy)["unconfirmed"], nullptr);
  // Read back within the band: confirmed, and the note says so instead of "no position readback".
  EXPECT_EQ((**healthy)["confirmed"], true);
  EXPECT_EQ((**healthy)["note"], kConfirmedMoveNote);
}

// What the station tells the user about itself is plain text in the user's terms: no Markdown, no names
// from documents the user does not have, and only what is true (the real hardware path is unverified,
// a run captures and computes).
TEST(StationUserTexts, SayTheFactsInPlainWords) {
  DispatchFixture f;
  ASSERT_TRUE(f.source);
  StubStationSource stub;
  auto run = f.source->arm_session().owner().claim(ArmOwnerKind::run, "start the calibration run");
  ASSERT_TRUE(run.ok()) << describe_station_error(run.error());
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"the hardware source's capability evidence",
       f.source->capability().evidence,
       {"real station state machine", "unverified", "not been tried on a real arm", "unavailable / simulated",
        f.path.string()}},
      {"the stub's refusal", stub.command(StopRequest{}).error().message, {"no station is loaded"}},
      {"the stub's pane", stub.frame(live_camera::Pane::left).error().message, {"no station is loaded"}},
      {"the note of a move", kOpenLoopMoveNote, {"no position readback", "position cache"}},
      {"the stub's capability evidence",
       stub.capability().evidence,
       {"not verified on real hardware", "not been tried on a real arm", "unavailable/simulated"}},
      {"the calibrating state", f.source->snapshot().message, {"Calibrating", "captures", "computes", "'Stop'"}},
  };
  run->hand_back({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* jargon : {"**", "\xC2\xA7", "V1", "P3", "rung", "design", "AT32", "0x33", "not wired",
                               "simulated source", "as required"})
      EXPECT_EQ(c.text.find(jargon), std::string::npos) << jargon << " in: " << c.text;
    for (const std::string& fact : c.says) EXPECT_NE(c.text.find(fact), std::string::npos) << fact << " in: " << c.text;
  }
  // The evidence names the configuration that is loaded, and no other one.
  const std::string evidence = f.source->capability().evidence;
  size_t named = 0;
  for (size_t at = evidence.find(".toml"); at != std::string::npos; at = evidence.find(".toml", at + 1)) ++named;
  EXPECT_EQ(named, 1u) << evidence;
}

TEST(StationStop, IdleStopIsHarmless) {
  DispatchFixture f;
  for (int i = 0; i < 2; ++i) {
    auto stopped = f.run(StationCommandKind::stop);
    ASSERT_TRUE(stopped.ok());
    EXPECT_EQ(**stopped, (json{{"stopped", false}, {"note", "idle: no calibration is running"}}));
  }
  EXPECT_EQ(f.source->station_log().lines().back(), "'Stop': idle, no calibration is running (stop is idempotent)");
}

// What a stop says of the run comes from the run's own result, not from who parked: a run this stop
// cancelled whose wrap-up took the claim first (the stop waited for a move under way, as a stop signal at a
// pose does) was cancelled, never "finished by itself"; the manifest is called kept only when it was written.
TEST(StationStop, TheReplySaysWhatTheStopDidToTheRun) {
  const runs::ParkOutcome confirmed{};
  const runs::ParkOutcome unconfirmed{std::string("the position cache did not refresh"), std::nullopt};
  const std::string kept = "the captured pictures and run manifest are kept (for manual inspection)";
  const std::string cancelled =
      "This run was cancelled: the arm is back in the safe pose and ownership has been "
      "handed back; " +
      kept;
  struct Case {
    const char* name;
    bool parked_by_stop;
    std::optional<bool> result_cancelled;  // none: the run has published no result
    bool wrote_cancelled;
    std::optional<runs::ParkOutcome> park;
    std::optional<std::string> manifest_failure;
    bool reply_cancelled;
    std::string note;
  };
  const Case cases[] = {
      {"cancelled_and_parked_by_its_wrap_up", false, true, false, confirmed, {}, true, cancelled},
      {"cancelled_and_parked_by_the_stop", true, true, true, confirmed, {}, true, cancelled},
      {"cancelled_and_parked_unconfirmed_by_its_wrap_up",
       false,
       true,
       true,
       unconfirmed,
       {},
       true,
       "This run was cancelled: the arm was sent back to the safe pose, but it cannot confirm that it got there (the "
       "position cache did not refresh); ownership has been handed back, confirm the arm's pose by hand before "
       "operating it; " +
           kept},
      {"finished_by_itself",
       false,
       false,
       false,
       confirmed,
       {},
       false,
       "This run already finished by itself: parking and handing ownership back were done by the run's wrap-up"},
      {"stop_in_the_computation",
       true,
       false,
       false,
       confirmed,
       {},
       false,
       "The stop came during the calibration computation, which is never interrupted: the run ended with its own "
       "result (see result); the arm is back in the safe pose and ownership has been handed back"},
      {"manifest_not_written", true, true, true, confirmed, std::string("No space left on device"), true,
       "This run was cancelled: the arm is back in the safe pose and ownership has been handed back; the captured "
       "pictures are kept (for manual inspection), but the run manifest could not be written: No space left on "
       "device"},
      {"cancelled_but_not_yet_parked",
       false,
       std::nullopt,
       true,
       std::nullopt,
       {},
       true,
       "This run was stopped, but its wrap-up had not returned the arm to the safe pose when the stop answered: the "
       "arm may not be in the safe pose; confirm by hand before operating it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs::RunStopped stopped;
    stopped.was_running = true;
    stopped.parked_by_stop = c.parked_by_stop;
    stopped.park = c.park;
    stopped.ended = c.result_cancelled.has_value();
    stopped.wrote_cancelled = c.wrote_cancelled;
    stopped.manifest_failure = c.manifest_failure;
    std::optional<runs::RunResult> result;
    if (c.result_cancelled) {
      result.emplace();
      result->cancelled = *c.result_cancelled;
    }
    const StopVerdict verdict = stop_verdict(stopped, result);
    EXPECT_EQ(verdict.cancelled, c.reply_cancelled);
    EXPECT_EQ(verdict.note, c.note);
  }
}

// The arm log says the computation finished only after one did: a run's park that fails after a run that
// never computed (stopped, or ended at its poses) says the run ended with no computation result.
TEST(StationStop, AFailedParkSaysComputationFinishedOnlyAfterAComputation) {
  struct Case {
    runs::RunEnd end;
    const char* handed_back;
  };
  for (const Case& c :
       {Case{runs::RunEnd::not_computed,
             "Calibration run: ended with no computation result; the arm is handed back to idle tools"},
        Case{runs::RunEnd::computed, "Calibration run: computation finished; the arm is handed back to idle tools"}}) {
    DispatchFixture f;
    ASSERT_TRUE(f.source);
    auto run = f.source->arm_session().owner().claim(ArmOwnerKind::run, "start the calibration run");
    ASSERT_TRUE(run.ok());
    f.bus.set_silent_servo(3);  // joint 3 stays at 2048, the safe pose has 1195: the park is doubted
    auto parked = end_calibration_run(f.source->arm_session(), f.source->station_log(), std::move(*run), c.end);
    ASSERT_FALSE(parked.ok());
    const auto log = f.arm_log();
    EXPECT_NE(std::find(log.begin(), log.end(), c.handed_back), log.end()) << c.handed_back;
    if (c.end == runs::RunEnd::not_computed) {
      for (const auto& line : log) EXPECT_EQ(line.find("computation finished"), std::string::npos) << line;
    }
  }
}

TEST(StationStop, StopAgainstTheRunsWrapUpParksExactlyOnce) {
  FakeRunThread runs;
  DispatchFixture f(runs.body());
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
    EXPECT_FALSE(f.source->calibration_run().running());
  }

  // Once stopped and parked, the run cannot move the arm again: its claim was handed back.
  auto moved = move_for_run(f.source->arm_session(), ArmClaim{}, "near.up", {2048, 1900, 2048, 2048, 2048, 1200}, 3000);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(station_error_code(moved.error()), std::string("arm_busy"));
}

// A start that arrives while a configuration switch closes the source is refused with the switch's own
// reason instead of claiming an arm that is going away (and answering "started" to a run that can only fail).
TEST(StationRunStart, AStartOnASourceBeingClosedIsRefusedWithTheSwitchsReason) {
  FakeRunThread runs;
  DispatchFixture f(runs.body());
  ASSERT_TRUE(f.source);
  ASSERT_EQ(f.source->close_for_switch(), std::nullopt);
  auto started = f.run(StationCommandKind::start);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "arm_worker_unavailable");
  EXPECT_NE(started.error().message.find("closed by a configuration switch"), std::string::npos)
      << started.error().message;
  EXPECT_FALSE(f.source->calibration_run().running());
  EXPECT_EQ(f.source->arm_session().owner().current_owner(), std::nullopt);
  f.source->release_arm();
}

// A configuration file that no longer loads (broken TOML, a table that lost its settings) refuses the
// start with the load's error, instead of answering "started" for a run on the copy held in memory.
TEST(StationRunStart, AConfigurationThatNoLongerLoadsRefusesTheStart) {
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"broken TOML", std::string(kRobot) + kThreeGroups + "\n[calibration\n", "is not valid TOML"},
      {"no calibration settings", std::string(kRobot) + kThreeGroups + "\n[calibration]\npattern = \"8x6\"\n",
       "spacing_mm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunThread runs;
    runs.go = true;
    DispatchFixture f(runs.body());
    ASSERT_TRUE(f.source);
    orx::test::write_file(f.path, c.text);
    auto started = f.run(StationCommandKind::start);
    ASSERT_FALSE(started.ok()) << (started.ok() ? (*started)->dump() : "");
    EXPECT_EQ(started.error().code, "station_config");
    const std::string head =
        "The configuration " + f.path.string() + " cannot be loaded, so calibration will not start: ";
    EXPECT_EQ(started.error().message.rfind(head, 0), 0u) << started.error().message;
    EXPECT_NE(started.error().message.find(c.says), std::string::npos) << started.error().message;
    EXPECT_FALSE(f.source->calibration_run().running());
    EXPECT_EQ(runs.spawned, 0);
    EXPECT_EQ(f.state(), StationState::IDLE);
    EXPECT_EQ(f.source->station_log().lines().back(), "'Start calibration' refused: " + started.error().message);
  }
}

// A configuration that loads but whose chessboard pattern the run cannot read refuses the start, instead
// of answering "started" for a run that ends at once on it.
TEST(StationRunStart, APatternTheRunCannotReadRefusesTheStart) {
  struct Case {
    const char* pattern;
    const char* says;
  };
  const Case cases[] = {
      {"banana", "[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got 'banana'"},
      {"8xsix", "[calibration].pattern has a non-integer row count: 'six' (should look like 8x6)"},
      {"1x6", "[calibration].pattern '1x6' does not form a chessboard: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    FakeRunThread runs;
    runs.go = true;
    DispatchFixture f(runs.body());
    ASSERT_TRUE(f.source);
    std::string calibration = kCalibration;
    calibration.replace(calibration.find("8x6"), 3, c.pattern);
    orx::test::write_file(f.path, std::string(kRobot) + kThreeGroups + calibration);
    auto started = f.run(StationCommandKind::start);
    ASSERT_FALSE(started.ok()) << (started.ok() ? (*started)->dump() : "");
    EXPECT_EQ(started.error().code, "station_config");
    const std::string head =
        std::string("The chessboard pattern cannot be used, so calibration will not start: ") + c.says;
    EXPECT_EQ(started.error().message.rfind(head, 0), 0u) << started.error().message;
    EXPECT_FALSE(f.source->calibration_run().running());
    EXPECT_EQ(runs.spawned, 0);
    EXPECT_EQ(f.state(), StationState::IDLE);
    EXPECT_EQ(f.source->station_log().lines().back(), "'Start calibration' refused: " + started.error().message);
  }
}

// An arm whose serial adapter was unplugged (and so its link dead until the configuration is loaded
// again) refuses the start, instead of answering "started" for a run that fails at its first move.
TEST(StationRunStart, ADeadSerialLinkRefusesTheStart) {
  FakeRunThread runs;
  runs.go = true;
  DispatchFixture f(runs.body());
  ASSERT_TRUE(f.source);
  f.bus.hang_up();
  auto started = f.run(StationCommandKind::start);
  ASSERT_FALSE(started.ok()) << (started.ok() ? (*started)->dump() : "");
  EXPECT_EQ(started.error().code, "arm_io");
  EXPECT_EQ(started.error().message.rfind("The arm's serial link has failed (", 0), 0u) << started.error().message;
  EXPECT_NE(started.error().message.find("load the configuration again"), std::string::npos);
  EXPECT_EQ(runs.spawned, 0);
  EXPECT_FALSE(f.source->calibration_run().running());
  EXPECT_EQ(f.state(), StationState::IDLE);
  EXPECT_EQ(f.source->arm_session().owner().current_owner(), std::nullopt);
  EXPECT_EQ(f.source->station_log().lines().back(), "'Start calibration' refused: " + started.error().message);
}

// The log reads in the order things happened, whichever of the station's logs a line went to; and a run
// that did not complete is not logged as "Calibration complete".
TEST(StationLogOrder, LinesOfBothLogsInTheirOrderAndNoCompleteAfterAFailedRun) {
  DispatchFixture f;  // the real run, and no camera: it fails at once and parks
  ASSERT_TRUE(f.source);
  f.source->arm_session().owner().log("first (arm)");
  f.source->station_log().push("second (station)");
  f.source->arm_session().owner().log("third (arm)");
  auto started = f.run(StationCommandKind::start);
  ASSERT_TRUE(started.ok()) << started.error().message;
  ASSERT_TRUE(f.source->calibration_run().finish(kBound));
  EXPECT_FALSE(f.source->calibration_run().last_result()->ok);
  const auto log = f.source->snapshot().log;
  auto at = [&](const std::string& prefix) {
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].rfind(prefix, 0) == 0) return static_cast<std::ptrdiff_t>(i);
    return std::ptrdiff_t{-1};
  };
  const auto first = at("first (arm)"), second = at("second (station)"), third = at("third (arm)");
  const auto claimed = at("Calibration started: "), started_line = at("'Start calibration': calibration run started");
  const auto ended = at("Calibration run ended");
  ASSERT_GE(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_LT(third, claimed);
  EXPECT_LT(claimed, started_line);
  EXPECT_LT(started_line, ended) << ::testing::PrintToString(log);
  EXPECT_EQ(at("Calibration complete"), -1) << ::testing::PrintToString(log);
}

TEST(StationRunStart, RefusalsAndPlans) {
  FakeRunThread runs;
  DispatchFixture f(runs.body());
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
  for (const auto& l : f.source->station_log().lines())
    logged |= l == "these names were not found in the config and were ignored (the UI state may be stale): gone.center";
  EXPECT_TRUE(logged);

  // The previous run thread is still alive: no second run.
  auto again = f.run(StationCommandKind::continue_run);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, "station_run_active");
  EXPECT_TRUE(runs.wait_spawned(1));
  EXPECT_EQ(runs.spawned.load(), 1);
  ASSERT_TRUE(f.run(StationCommandKind::stop).ok());

  // A run that fails before it parks still hands the arm back: the station is idle, never stuck
  // "Calibrating".
  runs.fail_at_once = true;
  auto broken = f.run(StationCommandKind::start);
  ASSERT_TRUE(broken.ok()) << broken.error().message;
  ASSERT_TRUE(f.source->calibration_run().finish(kBound));
  EXPECT_EQ(f.state(), StationState::IDLE);
  EXPECT_FALSE(f.source->calibration_run().running());
  auto snap = ipc::station_snapshot_json(*f.source);
  EXPECT_EQ((*snap)["primary"]["action"], "start");
  EXPECT_EQ((*snap)["primary"]["enabled"], true);
  runs.fail_at_once = false;

  auto teach = f.run(StationCommandKind::start, json{{"auto", true}, {"teach", true}});
  ASSERT_TRUE(teach.ok()) << teach.error().message;
  EXPECT_EQ((**teach)["movement"], "near");
  EXPECT_EQ((**teach)["counts"], (json{2048, 2048, 2048, 2048, 2048, 1200}));
  EXPECT_EQ((**teach)["pose"], "center");
  EXPECT_EQ((**teach)["teach"], true);
  EXPECT_EQ((**teach)["report"]["requested"], (json{2048, 2048, 2048, 2048, 2048, 1200}));
  EXPECT_EQ((**teach)["note"],
            "The teach step only sends the arm to the nearest position; the page overlays the teach frame, and the "
            "3x5 run starts only after you confirm and click start");

  // The whole reply of a taught start, with one pose left out.
  auto taught = f.run(StationCommandKind::continue_run, json{{"skip_poses", {"near.up"}}});
  ASSERT_TRUE(taught.ok()) << taught.error().message;
  EXPECT_EQ(**taught, (json{{"run", "started"},
                            {"planned", 15},
                            {"skipped_poses", {"near.up"}},
                            {"skipped_movements", json::array()},
                            {"note",
                             "The run has started on a background thread: progress is in the snapshot's "
                             "progress/index/total/captured, stop with stop (returns to the safe pose, then hands "
                             "ownership back)"}}));
  ASSERT_TRUE(f.run(StationCommandKind::stop).ok());
}

// What a start answers and logs when an upload or a run is in the way, and what a start logs.
TEST(StationRunStart, RefusalsAndTheStartSayWhyInTheLog) {
  constexpr const char* kUploading =
      "The upload is re-registering the board's USB gadget and the video channel will disappear; start again after "
      "the upload finishes";
  constexpr const char* kStillRunning =
      "The previous calibration run is still running or winding down: stop it (or wait for it to finish) before "
      "starting a new one";
  struct Case {
    const char* name;
    std::function<void(DispatchFixture&, FakeRunThread&)> prepare;
    json args;
    std::optional<std::string> code;  // none: the run starts
    std::string message;
    std::vector<std::string> log_end;  // the station log's last lines
  };
  const Case cases[] = {
      {"an upload holds the gate (a USB-link one here)",
       [](DispatchFixture& f, FakeRunThread&) {
         ASSERT_TRUE(f.services->uploads->begin(board::UploadUser::usb_link, board::UploadTask::upload,
                                                "root@127.0.0.1", "copying"));
       },
       json::object(),
       "deploy_deploying",
       kUploading,
       {std::string("'Start calibration' refused: ") + kUploading, kUploading}},
      {"the last run still runs",
       [](DispatchFixture& f, FakeRunThread& runs) {
         ASSERT_TRUE(f.run(StationCommandKind::start).ok());
         ASSERT_TRUE(runs.wait_spawned(1));
       },
       json::object(),
       "station_run_active",
       kStillRunning,
       {std::string("'Start calibration' refused: ") + kStillRunning}},
      {"a start with the automatic upload",
       [](DispatchFixture&, FakeRunThread&) {},
       json{{"auto_upload", true}},
       std::nullopt,
       "",
       {"'Start calibration': calibration run started (16 poses).",
        "Automatic upload is on: after this round succeeds and the arm is back in the safe pose, the calibration "
        "package is uploaded to the board and loaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunThread runs;
    DispatchFixture f(runs.body());
    ASSERT_TRUE(f.source);
    c.prepare(f, runs);
    auto answered = f.run(StationCommandKind::start, c.args);
    if (c.code) {
      ASSERT_FALSE(answered.ok());
      EXPECT_EQ(answered.error().code, *c.code);
      EXPECT_EQ(answered.error().message, c.message);
    } else {
      ASSERT_TRUE(answered.ok()) << answered.error().message;
    }
    const auto lines = f.source->station_log().lines();
    ASSERT_GE(lines.size(), c.log_end.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.log_end.size()), lines.end()),
              c.log_end);
    if (f.services->uploads->busy()) f.services->uploads->finish(f.services->uploads->status().number, {});
    runs.release();
    ASSERT_TRUE(f.source->calibration_run().finish(kBound));
  }
}

// A board transport whose upload waits until the test lets it finish.
struct GatedTransport final : DeployTransport {
  std::promise<void> entered;
  std::shared_future<void> open_gate;
  explicit GatedTransport(std::shared_future<void> gate) : open_gate(std::move(gate)) {}
  bool is_available() override { return true; }
  DeployAnswer upload(const std::string&, const DeployRequest&) override { return finish("uploaded"); }
  DeployAnswer rollback(const std::string& name, const DeployRequest&) override { return finish("restored " + name); }
  DeployAnswer finish(std::string line) {
    entered.set_value();
    open_gate.wait();
    DeployAnswer out;
    out.report = DeployOutcome{std::move(line), "step 1\nstep 2", "", {}, true, false};
    return out;
  }
};

TEST(StationUpload, OneUploadAtATimeAcrossAConfigurationSwitch) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::shared_ptr<GatedTransport> transport;
  DispatchFixture f({}, [&](const DeployTransportSettings& settings) -> std::shared_ptr<DeployTransport> {
    EXPECT_EQ(settings.board_data_folder, "/opt/dravolune-q218/current/data");
    if (!transport) transport = std::make_shared<GatedTransport>(opened);
    return transport;
  });
  EXPECT_EQ(f.run(StationCommandKind::deploy).error().code, "deploy_no_result");
  auto started = f.run(StationCommandKind::deploy, json{{"restore_backup", " backup-7 "}});
  ASSERT_TRUE(started.ok()) << started.error().message;
  EXPECT_EQ(**started, (json{{"deploy", "started"},
                             {"state", "deploying"},
                             {"line", "Restoring backup backup-7 on the board..."},
                             {"note",
                              "The upload has started on a background thread: progress and outcome are in the "
                              "snapshot's deploy.state/deploy.line, multi-line detail is in log; after the replacement "
                              "it asks systemd to confirm the application really came back"}}));
  transport->entered.get_future().wait();
  EXPECT_EQ(f.source->station_log().lines().back(),
            "'Upload calibration': starting to copy backup backup-7 back to the board");

  auto second = f.run(StationCommandKind::deploy, json{{"restore_backup", "backup-8"}});
  EXPECT_EQ(second.error().code, "deploy_deploying");
  // A new source (as after a configuration switch) still sees the upload in flight.
  f.source->release_arm();
  auto other = f.open();
  ASSERT_TRUE(other);
  EXPECT_EQ(
      ipc::call_station_command(StationCommandKind::deploy, json{{"restore_backup", "backup-9"}}, *other).error().code,
      "deploy_deploying");

  gate.set_value();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.services->uploads->busy() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  const json snap = *ipc::station_snapshot_json(*f.source);
  EXPECT_EQ(snap["deploy"], (json{{"line", "restored backup-7"}, {"state", "done"}}));
  EXPECT_EQ(snap["log"].back(), "step 2");
}

// A camera view that only knows which camera it shows.
struct SerialOnlyReader final : live_camera::StationFrameReader {
  std::mutex mutex;
  std::optional<std::string> serial;
  Result<live_camera::ChannelFrame, std::string> frame(live_camera::Pane, std::chrono::milliseconds) override {
    return fail(std::string("no frames here"));
  }
  Result<std::pair<live_camera::ChannelFrame, live_camera::ChannelFrame>, std::string> pair(
      std::chrono::milliseconds) override {
    return fail(std::string("no frames here"));
  }
  bool running() override { return true; }
  std::optional<std::string> reason() override { return std::nullopt; }
  std::string describe() override { return "serial only"; }
  std::optional<std::string> device_serial() override {
    std::lock_guard held(mutex);
    return serial;
  }
  void show(std::optional<std::string> s) {
    std::lock_guard held(mutex);
    serial = std::move(s);
  }
};

// Answers every dry run with a plan and keeps the requests it was given.
struct PlanningTransport final : DeployTransport {
  std::mutex mutex;
  std::vector<DeployRequest> requests;
  bool is_available() override { return true; }
  DeployAnswer upload(const std::string&, const DeployRequest& request) override {
    std::lock_guard held(mutex);
    requests.push_back(request);
    DeployAnswer out;
    out.report = DeployOutcome{"plan", "", "root@10.61.123.1", {"mkdir"}, false, true};
    return out;
  }
  DeployAnswer rollback(const std::string& name, const DeployRequest& request) override {
    return upload(name, request);
  }
};

void wait_for_upload_end(const board::BoardUpload& gate) {
  gate.wait_verdict(0, std::chrono::seconds(30));
}

TEST(StationUpload, OnlyToTheBoardOfTheCalibratedCamera) {
  auto transport = std::make_shared<PlanningTransport>();
  FakeRunThread runs;
  DispatchFixture f(runs.body(),
                    [&](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> { return transport; });
  auto reader = std::make_shared<SerialOnlyReader>();
  const std::string calibrated = "ORX1F2E3D4C5B6A7980";
  reader->show(calibrated);
  f.source->release_arm();
  f.camera = std::make_shared<live_camera::StationCamera>(reader);
  f.source = f.open();
  ASSERT_TRUE(f.source);

  // The run records the camera in view when it starts.
  ASSERT_TRUE(f.run(StationCommandKind::start).ok());
  ASSERT_TRUE(runs.wait_spawned(1));
  EXPECT_EQ(runs.camera_serial, calibrated);
  runs.release();
  ASSERT_TRUE(f.source->calibration_run().finish(kBound));
  const auto package = f.dir.path() / "run" / "calib";
  deploy::test::write_valid_package(package, "run");
  {
    station::runs::RunResult r;
    r.line = "Calibration complete";
    r.run_dir = package.parent_path().string();
    r.package_dir = package.string();
    r.ok = true;
    r.camera_serial = calibrated;
    f.source->calibration_run().restore_result(r);
  }

  struct Case {
    const char* name;
    std::optional<std::string> viewed;
    bool refused;
  };
  const Case cases[] = {
      {"another camera in view", "ORX0000000000000001", true},
      {"no camera in view", std::nullopt, false},
      {"the same camera, written otherwise", " orx1f2e3d4c5b6a7980", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->show(c.viewed);
    transport->requests.clear();
    auto planned = f.run(StationCommandKind::deploy, json{{"dry_run", true}});
    if (c.refused) {
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error().code, "deploy_camera_changed");
      EXPECT_EQ(planned.error().message,
                "The camera in view (ORX0000000000000001) is not the camera this calibration was made with "
                "(ORX1F2E3D4C5B6A7980): the upload is refused so that the calibration cannot reach another camera's "
                "board (view the calibrated camera again, or calibrate this one)");
      EXPECT_TRUE(transport->requests.empty());
      // A real upload is refused the same way, before any thread starts.
      auto real = f.run(StationCommandKind::deploy);
      ASSERT_FALSE(real.ok());
      EXPECT_EQ(real.error().code, "deploy_camera_changed");
      EXPECT_FALSE(f.services->uploads->busy());
    } else {
      ASSERT_TRUE(planned.ok()) << planned.error().message;
      EXPECT_EQ(**planned, (json{{"deploy", "planned"},
                                 {"state", "idle"},
                                 {"board_host", "root@10.61.123.1"},
                                 {"commands", {"mkdir"}},
                                 {"note", "plan"}}));
      ASSERT_EQ(transport->requests.size(), 1u);
      // Discovery looks for the calibrated camera's board, whatever is in view.
      EXPECT_EQ(transport->requests[0].camera_serial, calibrated);
    }
  }
}

// Throws from inside the upload, as an out-of-memory or a library error would.
struct ThrowingTransport final : DeployTransport {
  std::function<void()> raise;
  bool is_available() override { return true; }
  DeployAnswer upload(const std::string&, const DeployRequest&) override {
    raise();
    return {};
  }
  DeployAnswer rollback(const std::string&, const DeployRequest&) override {
    raise();
    return {};
  }
};

TEST(StationUpload, AnythingThrownFailsTheUploadNotTheProgram) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string line;
  };
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("disk gone"); },
       "the upload stopped on an unexpected error (disk gone): the files on the board may or may not have been "
       "replaced, so check the board before uploading again"},
      {"anything", [] { throw 7; },
       "the upload stopped on an unexpected error (an exception that is not a standard error): the files on the board "
       "may or may not have been replaced, so check the board before uploading again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ThrowingTransport>();
    transport->raise = c.raise;
    DispatchFixture f({},
                      [&](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> { return transport; });
    auto started = f.run(StationCommandKind::deploy, json{{"restore_backup", "/root/calib-backup-1"}});
    ASSERT_TRUE(started.ok()) << started.error().message;
    wait_for_upload_end(*f.services->uploads);
    EXPECT_FALSE(f.services->uploads->busy());
    const DeployStatus status = f.source->deploy_status();
    EXPECT_EQ(status.state, DeployState::failed);
    EXPECT_EQ(status.line, c.line);
    EXPECT_EQ(status.code, "deploy_failed");
  }
}

// Whatever starting the upload's thread throws, the upload is answered as not started and neither the
// one-upload gate nor the "deploying" state stays taken.
TEST(StationUpload, AThreadThatCannotStartLeavesNothingTaken) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string message;
  };
  const Case cases[] = {
      {"no thread", [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "cannot start the upload thread (Resource temporarily unavailable): the files on the board were not touched"},
      {"out of memory", [] { throw std::bad_alloc(); },
       "cannot start the upload thread (std::bad_alloc): the files on the board were not touched"},
      {"anything", [] { throw 7; },
       "cannot start the upload thread (an exception that is not a standard error): the files on the board were not "
       "touched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ThrowingTransport>();
    transport->raise = [] { ADD_FAILURE() << "the upload ran without its thread"; };
    DispatchFixture f({},
                      [&](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> { return transport; });
    // The sources share the fixture's services, so the one already open starts its uploads this way.
    f.services->uploads = std::make_shared<board::BoardUpload>(nullptr, [&c](std::function<void()>) -> std::thread {
      c.raise();
      return {};
    });
    auto answered = f.run(StationCommandKind::deploy, json{{"restore_backup", "/root/calib-backup-1"}});
    ASSERT_FALSE(answered.ok());
    EXPECT_EQ(answered.error().code, "deploy_unavailable");
    EXPECT_EQ(answered.error().message, c.message);
    EXPECT_FALSE(f.services->uploads->busy());
    EXPECT_EQ(f.source->deploy_status().state, DeployState::failed);
    EXPECT_EQ(f.source->deploy_status().line, c.message);
  }
}

// An upload asked of a source that a configuration switch has closed is refused with the switch's own
// reason before its thread starts, so no ssh ever runs for a source that is going away.
TEST(StationUpload, AnUploadOnASourceBeingClosedIsRefusedWithTheSwitchsReason) {
  auto transport = std::make_shared<ThrowingTransport>();
  transport->raise = [] { ADD_FAILURE() << "the upload reached the board transport"; };
  DispatchFixture f({}, [&](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> { return transport; });
  ASSERT_TRUE(f.source);
  bool thread_started = false;
  f.services->uploads = std::make_shared<board::BoardUpload>(nullptr, [&thread_started](std::function<void()>) {
    thread_started = true;
    return std::thread();
  });
  ASSERT_EQ(f.source->close_for_switch(), std::nullopt);
  auto answered = f.run(StationCommandKind::deploy, json{{"restore_backup", "/root/calib-backup-1"}});
  ASSERT_FALSE(answered.ok());
  EXPECT_EQ(answered.error().code, "arm_worker_unavailable");
  EXPECT_NE(answered.error().message.find("closed by a configuration switch"), std::string::npos)
      << answered.error().message;
  EXPECT_FALSE(thread_started);
  EXPECT_FALSE(f.services->uploads->busy());
  EXPECT_NE(f.source->deploy_status().state, DeployState::deploying);
}

TEST(StationUpload, RequestsTheBoardTransportRefusesAreAnsweredAtOnce) {
  DispatchFixture f({}, ipc::board_deploy_transport_factory());
  const auto package = f.dir.path() / "run" / "calib";
  deploy::test::write_valid_package(package, "run");
  {
    runs::RunResult r;
    r.line = "Calibration complete";
    r.run_dir = package.parent_path().string();
    r.package_dir = package.string();
    r.ok = true;
    f.source->calibration_run().restore_result(r);
  }
  struct Case {
    json args;
    std::string code, message;
  };
  const Case cases[] = {
      {json{{"board_host", "10.61.123.1/x"}}, "deploy_no_board",
       "refusing upload: 10.61.123.1/x is not a usable board address (it contains \"/\" (only ASCII letters, digits, "
       "\".\", \"_\" and \"-\" may name the user and the host)); the files on the board were not touched"},
      {json{{"board_host", "10.61.123.1"}, {"restore_backup", "/etc"}}, "deploy_restore_invalid",
       "refusing rollback: /etc is not a calibration backup of the board (expected /root/calib-backup-* or "
       "/opt/dravolune-q218/calibration.bak-*); the files on the board were not touched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answered = f.run(StationCommandKind::deploy, c.args);
    ASSERT_FALSE(answered.ok()) << (**answered).dump();
    EXPECT_EQ(answered.error().code, c.code);
    EXPECT_EQ(answered.error().message, c.message);
    EXPECT_FALSE(f.services->uploads->busy());
    EXPECT_EQ(f.source->deploy_status().state, DeployState::idle);
  }
}

// The refusals an upload answers before it reaches the board, and the read-only plan's log line: each
// with its code, its text and the line the station log keeps.
TEST(StationUpload, RefusalsAndThePlanSayWhy) {
  struct Case {
    const char* name;
    std::function<void(DispatchFixture&, const std::filesystem::path& package)> prepare;
    json args;
    std::optional<std::string> code;  // none: a plan is answered
    std::string message;
    std::optional<std::string> detail_start;
    std::string logged_start;
  };
  const auto result = [](bool ok, const std::filesystem::path& package) {
    runs::RunResult r;
    r.line = ok ? "Calibration complete" : "Calibration failed: 9 of 12 pairs";
    r.run_dir = package.parent_path().string();
    r.package_dir = package.string();
    r.ok = ok;
    return r;
  };
  const Case cases[] = {
      {"a result that did not pass",
       [&](DispatchFixture& f, const std::filesystem::path& package) {
         f.source->calibration_run().restore_result(result(false, package));
       },
       json::object(), "deploy_result_not_ok",
       "This calibration did not pass the gate, so it cannot be uploaded (upload only after a successful "
       "recalibration)",
       "last round's outcome: Calibration failed: 9 of 12 pairs (run_dir ",
       "'Upload calibration' refused: Calibration failed: 9 of 12 pairs"},
      {"a package that fails its self-check",
       [&](DispatchFixture& f, const std::filesystem::path& package) {
         std::filesystem::create_directories(package);
         f.source->calibration_run().restore_result(result(true, package));
       },
       json::object(), "deploy_package_incomplete",
       "The calibration package did not pass the delivery self-check, so it cannot be uploaded (the files on the "
       "board were not touched)",
       "- ", "'Upload calibration' refused: the package failed the delivery self-check ("},
      {"a run is going",
       [&](DispatchFixture& f, const std::filesystem::path&) { ASSERT_TRUE(f.run(StationCommandKind::start).ok()); },
       json{{"restore_backup", "/root/calib-backup-1"}}, "deploy_busy",
       "Calibration in progress: an upload restarts the board application and tears down the capture channel that "
       "is currently running; upload after this run finishes (this is a refusal, not a queue: the upload "
       "re-registers the board's USB gadget)",
       std::nullopt, "Calibration in progress: "},
      {"the manual window holds the arm",
       [&](DispatchFixture& f, const std::filesystem::path&) {
         ASSERT_TRUE(f.run(StationCommandKind::release_torque).ok());
       },
       json{{"restore_backup", "/root/calib-backup-1"}}, "deploy_busy",
       "Teaching/manual in progress: upload after it ends (an upload re-registers the board's USB gadget,so the "
       "capture channel disappears) (currently 'manual')",
       std::nullopt, "'Upload calibration' refused: "},
      {"a read-only plan",
       [&](DispatchFixture& f, const std::filesystem::path& package) {
         deploy::test::write_valid_package(package, "run");
         f.source->calibration_run().restore_result(result(true, package));
       },
       json{{"dry_run", true}}, std::nullopt, "", std::nullopt, "'Upload calibration' (read-only plan): plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<PlanningTransport>();
    FakeRunThread runs;
    DispatchFixture f(runs.body(),
                      [&](const DeployTransportSettings&) -> std::shared_ptr<DeployTransport> { return transport; });
    ASSERT_TRUE(f.source);
    c.prepare(f, f.dir.path() / "run" / "calib");
    auto answered = f.run(StationCommandKind::deploy, c.args);
    if (c.code) {
      ASSERT_FALSE(answered.ok()) << (**answered).dump();
      EXPECT_EQ(answered.error().code, *c.code);
      EXPECT_EQ(answered.error().message, c.message);
      if (c.detail_start) {
        ASSERT_TRUE(answered.error().detail);
        EXPECT_EQ(answered.error().detail->rfind(*c.detail_start, 0), 0u) << *answered.error().detail;
      } else {
        EXPECT_FALSE(answered.error().detail);
      }
      EXPECT_TRUE(transport->requests.empty());
    } else {
      ASSERT_TRUE(answered.ok()) << answered.error().message;
      EXPECT_EQ((**answered)["deploy"], "planned");
    }
    EXPECT_FALSE(f.services->uploads->busy());
    EXPECT_EQ(f.source->station_log().lines().back().rfind(c.logged_start, 0), 0u)
        << f.source->station_log().lines().back();
    runs.release();
    ASSERT_TRUE(f.source->calibration_run().finish(kBound));
  }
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
  // Commands on the stub say that no station is loaded and why: while the switch works, and after it failed.
  std::string during;
  options.sleep = [&](std::chrono::milliseconds) {
    during = runtime.current_source()->command(StopRequest{}).error().message;
  };
  ASSERT_FALSE(switch_station_config(f.path, runtime, nullptr, options).ok());
  EXPECT_EQ(during,
            "Command \"stop\" is unavailable: no station is loaded (a switch of the station configuration is "
            "under way)");
  const std::string after = runtime.current_source()->command(StopRequest{}).error().message;
  const std::string opened = failed.error().message.substr(0, failed.error().message.find("; "));
  EXPECT_EQ(after, "Command \"stop\" is unavailable: no station is loaded (" + opened + ")");
  EXPECT_NE(after.find("no-tty"), std::string::npos) << after;
  for (const char* jargon : {"simulated source", "not wired", "as required"})
    EXPECT_EQ(after.find(jargon), std::string::npos) << jargon << " in: " << after;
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
  EXPECT_EQ(f.source->station_log().lines().back(),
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
  const json snap = *ipc::station_snapshot_json(*f.source);
  EXPECT_EQ(snap["poses"]["rows"].back()["label"], "extra-2.p1");
}

TEST(StationPoseEdits, NudgeWalkRequests) {
  DispatchFixture f;
  // Hold the walk thread back: the joint-move flag makes it wait, so the slots can be watched.
  auto walk = [&](const char* pose) {
    return f.run(StationCommandKind::nudge_to, json{{"movement", "near"}, {"pose", pose}, {"walk", true}});
  };
  EXPECT_EQ(walk("nowhere").error().code, "station_config");
  // A cell no table holds is named as the caller's texts are shown: their beginnings and lengths.
  const std::string huge(1'000'000, 'p');
  EXPECT_EQ(walk(huge.c_str()).error().message,
            "cannot read the counts of cell near." + huge.substr(0, 64) +
                "... (1000000 bytes in all): not guessing a target to drive the arm");
  EXPECT_EQ(
      f.run(StationCommandKind::nudge_to, json{{"movement", "near"}, {"pose", "up"}, {"walk", true}, {"joint", "j1"}})
          .error()
          .message,
      "walk:true and joint cannot be given together: to write one cell give joint + text (without walk), to walk "
      "this row directly give only movement/pose/walk");
  f.source->arm_session().owner().open_manual_window(
      std::chrono::steady_clock::now(), [](std::chrono::duration<double>) { return "the test opens the window"; });
  auto refused = walk("up");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((**refused)["walk"]["requested"], "refused");
  f.source->arm_session().owner().close_manual_window({});
  f.source->arm_session().owner().settle_state(StationState::IDLE, {});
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
// Two switches at once: they run one after the other, so both end on the hardware source (the second
// one closes what the first opened) instead of the second failing to open the port the first holds.
TEST(StationConfigSwitch, SwitchesAtTheSameTimeRunOneAfterTheOther) {
  DispatchFixture f;
  auto runtime = std::make_shared<StationRuntime>(f.source, "station", std::nullopt);
  ASSERT_TRUE(store_selected_serial_port(*runtime, f.bus.port_path()));
  f.source.reset();
  SwitchOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  for (int round = 0; round < 5; ++round) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::optional<Result<StationStatus, StationReason>> results[2];
    std::thread switches[2];
    for (int i = 0; i < 2; ++i)
      switches[i] = std::thread([&, i] {
        started.wait();
        results[i].emplace(switch_station_config(f.path, *runtime, nullptr, options));
      });
    go.set_value();
    for (auto& t : switches) t.join();
    for (auto& r : results) EXPECT_TRUE(r->ok()) << round << ": " << r->error().message;
    EXPECT_EQ(runtime->read_slot().kind, "station") << round;
  }
  auto probe = runtime->current_source()->probe_arm();
  EXPECT_TRUE(probe.ok()) << probe.error().message;
}

// A torque release racing a switch: either the release came first and the switch is refused (the
// window and its timer stay, and locking still parks the arm), or the switch came first and the old
// source refuses the release. Never a released arm on a source whose worker and timer are gone. Besides
// the rounds that race, a release that ends before the switch begins must win, and one sent once the
// switch is under way must lose.
TEST(StationConfigSwitch, ATorqueReleaseRacingASwitchNeverLeavesTheArmLimp) {
  DispatchFixture f;
  auto runtime = std::make_shared<StationRuntime>(f.source, "station", std::nullopt);
  ASSERT_TRUE(store_selected_serial_port(*runtime, f.bus.port_path()));
  f.source.reset();
  SwitchOptions options;
  options.sleep = [](std::chrono::milliseconds) {};
  enum class Order { race, release_first, switch_first };
  const Order orders[] = {Order::race,          Order::switch_first, Order::race, Order::release_first,
                          Order::race,          Order::switch_first, Order::race, Order::release_first,
                          Order::release_first, Order::switch_first};
  for (int round = 0; round < static_cast<int>(std::size(orders)); ++round) {
    const Order order = orders[round];
    auto old = std::dynamic_pointer_cast<RealStationSource>(runtime->current_source());
    ASSERT_TRUE(old) << round;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::optional<ipc::StationCommandValue> released;
    std::optional<Result<StationStatus, StationReason>> switched;
    std::atomic<bool> switch_done{false};
    std::promise<void> release_done;
    std::future<void> release_ended = release_done.get_future();
    std::thread release([&] {
      started.wait();
      // The switch is under way once the stub stands in for the old source.
      if (order == Order::switch_first) {
        const auto give_up = std::chrono::steady_clock::now() + orx::test::kHangGuard;
        while (runtime->read_slot().kind == "station" && !switch_done.load() &&
               std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
      }
      released.emplace(ipc::call_station_command(StationCommandKind::release_torque, json::object(), *old));
      release_done.set_value();
    });
    std::thread other([&] {
      started.wait();
      if (order == Order::release_first) release_ended.wait_for(orx::test::kHangGuard);
      switched.emplace(switch_station_config(f.path, *runtime, nullptr, options));
      switch_done = true;
    });
    go.set_value();
    release.join();
    other.join();
    if (order == Order::release_first) {
      EXPECT_FALSE(switched->ok()) << round << ": the release ended first";
    }
    if (order == Order::switch_first) {
      EXPECT_TRUE(switched->ok()) << round << ": the switch was under way first";
    }
    if (switched->ok()) {
      EXPECT_FALSE(released->ok()) << round;
      EXPECT_FALSE(old->arm_session().manual_window().released) << round;
      EXPECT_EQ(runtime->read_slot().kind, "station");
    } else {
      EXPECT_EQ(switched->error().code, "station_busy") << round;
      ASSERT_TRUE(released->ok()) << round << ": " << released->error().message;
      EXPECT_TRUE(old->arm_session().manual_window().released) << round;
      // The source is still whole: the lock parks the arm and closes the window.
      auto locked = ipc::call_station_command(StationCommandKind::lock_torque, json::object(), *old);
      ASSERT_TRUE(locked.ok()) << round << ": " << locked.error().message;
      EXPECT_FALSE(old->arm_session().manual_window().released);
    }
  }

  // A source closed by a switch refuses arm commands and edits with its own reason.
  auto closed = std::dynamic_pointer_cast<RealStationSource>(runtime->current_source());
  ASSERT_TRUE(switch_station_config(f.path, *runtime, nullptr, options).ok());
  for (auto kind : {StationCommandKind::release_torque, StationCommandKind::safe, StationCommandKind::read_pose}) {
    auto refused = ipc::call_station_command(kind, json::object(), *closed);
    ASSERT_FALSE(refused.ok()) << station_command_name(kind);
    EXPECT_EQ(refused.error().code, "arm_worker_unavailable");
    EXPECT_NE(refused.error().message.find("closed by a configuration switch"), std::string::npos)
        << refused.error().message;
  }
  const std::string before = test::read_file(f.path);
  EXPECT_FALSE(ipc::call_station_command(StationCommandKind::clone_movement, json{{"source", "near"}}, *closed).ok());
  EXPECT_EQ(test::read_file(f.path), before);
  closed->release_arm();  // a second release is harmless
}

// Bus frames of the exact joint move (0x33) to servo `id`: {position, time}.
std::vector<std::pair<int, int>> exact_moves(const ServoBusSim& bus, uint8_t id) {
  std::vector<std::pair<int, int>> out;
  for (const auto& frame : bus.frames())
    if (frame.instr == 0x33 && frame.params.size() >= 5 && frame.params[0] == id)
      out.emplace_back(frame.params[1] | (frame.params[2] << 8), frame.params[3] | (frame.params[4] << 8));
  return out;
}

TEST(StationPoseEdits, WalksFollowTheSettingsWrittenBack) {
  DispatchFixture f;
  auto walk_to = [&](const char* pose) {
    f.bus.clear_frames();
    auto walked = f.run(StationCommandKind::nudge_to, json{{"movement", "near"}, {"pose", pose}, {"walk", true}});
    ASSERT_TRUE(walked.ok()) << walked.error().message;
    // One position read, then one exact move per servo; then the walk waits out the move.
    ASSERT_TRUE(f.bus.wait_for_frames(7, std::chrono::seconds(60)));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (!f.source->arm_session().owner().read([](const ArmOwnerFields& o) { return o.walk_in_flight.has_value(); }))
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::yield();
    }
  };

  // The speed written back reaches the next walk: park_time_ms 20000 / 300 = 66.
  ASSERT_TRUE(f.run(StationCommandKind::set_move_speed, json{{"speed", 300}}).ok());
  walk_to("up");
  auto moves = exact_moves(f.bus, 2);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (std::pair<int, int>{1900, 66}));

  // Joint limits and the manual window's limit edited in the file apply after the next reload.
  std::string text = test::read_file(f.path);
  const std::string limits = "  [0, 4095], [0, 4095],\r\n  [0, 4095], [0, 4095],\r\n";
  const auto at = text.find(limits);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, limits.size(), "  [0, 2100], [0, 4095],\r\n  [0, 4095], [0, 4095],\r\n");
  text.replace(text.find("settle_s = 0.0\r\n"), 0, "manual_limit_s = 30\r\n");
  f.dir.write("scripts/config.trovik.toml", text);
  auto speed = f.run(StationCommandKind::set_move_speed, json{{"speed", 400}});
  ASSERT_TRUE(speed.ok()) << speed.error().message;
  ASSERT_EQ((**speed)["reloaded"], true);
  walk_to("right");
  moves = exact_moves(f.bus, 1);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0], (std::pair<int, int>{2100, 50}));

  auto released = f.run(StationCommandKind::release_torque);
  ASSERT_TRUE(released.ok()) << released.error().message;
  const ManualWindowStatus window = f.source->arm_session().manual_window();
  ASSERT_TRUE(window.seconds_left.has_value());
  EXPECT_LE(*window.seconds_left, 30u);
  ASSERT_TRUE(f.run(StationCommandKind::lock_torque).ok());
}

// The dispatcher checks what it reads even when the front end's checks were skipped (the unattended
// mode and in-process callers reach it directly): nothing is sent to the arm, nothing written.
TEST(StationDispatch, ArgumentsAreCheckedWhereTheyAreRead) {
  DispatchFixture f;
  const std::string file = test::read_file(f.path);
  struct Case {
    StationCommandKind kind;
    json args;
    const char* code;
    std::string message;
  };
  const json six = {2048, 2048, 2048, 2048, 2048, 1200};
  const Case cases[] = {
      {StationCommandKind::move_joint, json::object(), "missing_arg", "command is missing argument counts"},
      {StationCommandKind::move_joint, json::array(), "missing_arg", "command is missing argument counts"},
      {StationCommandKind::move_joint, json{{"counts", "2048"}}, "invalid_args",
       "argument counts must be an array of 6 joint counts (0..=4095, order = axes 1..6)"},
      {StationCommandKind::move_joint, json{{"counts", {1, 2, 3}}}, "invalid_args",
       "argument counts must be 6 joint counts (axes 1..6); got 3"},
      {StationCommandKind::move_joint, json{{"counts", {2048, 2048, 2048, 2048, 2048, 70000}}}, "invalid_args",
       "counts[5] = 70000 is outside 0..=4095 (axis 6)"},
      {StationCommandKind::move_joint, json{{"counts", {-1, 2048, 2048, 2048, 2048, 1200}}}, "invalid_args",
       "counts[0] = -1 is outside 0..=4095 (axis 1)"},
      {StationCommandKind::move_joint, json{{"counts", {2048, 2048.5, 2048, 2048, 2048, 1200}}}, "invalid_args",
       "counts[1] must be an integer (axis 2)"},
      {StationCommandKind::move_joint, json{{"counts", six}, {"mode", "fast"}}, "invalid_args",
       "unknown joint move mode \"fast\"; expected exact (per-servo 0x33) or sync (six-axis sync 0x45)"},
      {StationCommandKind::move_joint, json{{"counts", six}, {"speed", 65836}}, "invalid_args",
       "speed = 65836 is invalid: 0 means top speed (firmware semantics) and is not allowed for calibration "
       "moves; upper bound 3400"},
      {StationCommandKind::move_joint, json{{"counts", six}, {"speed", 0}}, "invalid_args",
       "speed = 0 is invalid: 0 means top speed (firmware semantics) and is not allowed for calibration moves; "
       "upper bound 3400"},
      {StationCommandKind::move_joint, json{{"counts", six}, {"speed", "fast"}}, "invalid_args",
       "argument speed must be an integer (servo speed register value)"},
      {StationCommandKind::set_move_speed, json::object(), "missing_arg", "command is missing argument speed"},
      {StationCommandKind::set_move_speed, json{{"speed", "300"}}, "invalid_args",
       "argument speed must be an integer (servo speed register value)"},
      // A key no command reads is refused before anything runs: a misspelt one is never taken as absent.
      {StationCommandKind::start, json{{"atuo", true}}, "invalid_args",
       "unknown argument \"atuo\" for start; expected one of skip_poses, auto, teach, auto_upload"},
      {StationCommandKind::continue_run, json{{"auto", true}, {"auto_uplaod", true}}, "invalid_args",
       "unknown argument \"auto_uplaod\" for continue; expected one of skip_poses, auto, teach, auto_upload"},
      {StationCommandKind::safe, json{{"x", 1}}, "invalid_args",
       "unknown argument \"x\" for safe; it takes no arguments"},
      {StationCommandKind::lock_torque, json{{"joint", 3}}, "invalid_args",
       "unknown argument \"joint\" for lock_torque; it takes no arguments"},
      {StationCommandKind::release_torque, json{{"force", true}}, "invalid_args",
       "unknown argument \"force\" for release_torque; it takes no arguments"},
      {StationCommandKind::move_joint, json{{"counts", six}, {"sped", 300}}, "invalid_args",
       "unknown argument \"sped\" for move_joint; expected one of counts, mode, speed"},
      {StationCommandKind::deploy, json{{"dryrun", true}}, "invalid_args",
       "unknown argument \"dryrun\" for deploy; expected one of board_host, restore_backup, dry_run"},
      {StationCommandKind::set_axis,
       json{{"movement", "near"}, {"pose", "up"}, {"joint", "j1"}, {"text", "2000"}, {"txet", "2100"}}, "invalid_args",
       "unknown argument \"txet\" for set_axis; expected one of movement, pose, joint, text"},
      {StationCommandKind::delete_pose, json{{"movement", "near"}, {"pose", "up"}, {std::string(300, 'k'), 1}},
       "invalid_args",
       "unknown argument " + base::echo_in_quotes(std::string(300, 'k')) +
           " for delete_pose; expected one of movement, pose"},
  };
  for (const auto& c : cases) {
    f.bus.clear_frames();
    ipc::StationCommandValue r = [&] {
      try {
        return f.run(c.kind, c.args);
      } catch (const std::exception& e) {
        return ipc::StationCommandValue(fail(StationCommandError::make("thrown", e.what())));
      }
    }();
    ASSERT_FALSE(r.ok()) << c.args.dump();
    EXPECT_EQ(r.error().code, c.code) << c.args.dump();
    EXPECT_EQ(r.error().message, c.message) << c.args.dump();
    EXPECT_TRUE(f.bus.frames().empty()) << c.args.dump();
    EXPECT_LT(r.error().message.size(), 200u);
  }
  EXPECT_EQ(test::read_file(f.path), file);
  EXPECT_FALSE(f.source->calibration_run().running());
  // A stop always stops: a key it does not read changes nothing of that.
  auto stopped = f.run(StationCommandKind::stop, json{{"force", true}});
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_EQ((**stopped)["stopped"], false);
}

// Group names an operator gives follow the pose-name rules, are no pose name and no number alone, and no
// write-back makes a file larger than the reader accepts: the station can always load and edit what it
// wrote.
TEST(StationPoseEdits, CloneRefusesBadNamesAndOversizedFiles) {
  DispatchFixture f;
  const std::string file = test::read_file(f.path);
  const std::string huge(3 << 20, 'a');
  const std::string bad_names[] = {huge,         std::string("a\0b", 3),
                                   "x\ny",       "../../etc/passwd",
                                   "Near2",      std::string(33, 'n'),
                                   "_lead",      "near.2",
                                   "\"quoted\"", "center",
                                   "right",      "0",
                                   "2048"};
  for (const auto& name : bad_names) {
    auto r = f.run(StationCommandKind::clone_movement, json{{"source", "near"}, {"name", name}});
    ASSERT_FALSE(r.ok()) << name.substr(0, 40);
    EXPECT_EQ(r.error().code, "station_config");
    EXPECT_EQ(r.error().message.rfind("Movement group name \"", 0), 0u) << r.error().message.substr(0, 200);
    EXPECT_LT(r.error().message.size(), 600u);
  }
  EXPECT_EQ(test::read_file(f.path), file);
  for (const std::string& name : std::vector<std::string>{"near-b", std::string(32, 'z'), "7th_distance"}) {
    auto r = f.run(StationCommandKind::clone_movement, json{{"source", "near"}, {"name", name}});
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message;
    EXPECT_EQ((**r)["movement"], name);
  }

  // A file just under the reader's limit: a copy that would cross it is refused and the file stays
  // loadable.
  std::string padded = test::read_file(f.path) + "# ";
  padded += std::string(kMaxConfigFileBytes - padded.size() - 100, 'p') + "\n";
  f.dir.write("scripts/config.trovik.toml", padded);
  auto over = f.run(StationCommandKind::clone_movement, json{{"source", "near"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "station_config");
  EXPECT_NE(over.error().message.find("larger than the 4194304 bytes a configuration may hold"), std::string::npos)
      << over.error().message;
  EXPECT_EQ(test::read_file(f.path), padded);
  EXPECT_TRUE(validate_station_config(f.path).ok());
}

}  // namespace orx::station::source