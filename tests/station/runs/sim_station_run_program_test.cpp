// Calibration runs through the whole program on the simulated station as a user starts it:
// scripts/sim-station.sh (orx-servo-sim and the simulated camera as their own processes and files) with
// the example configuration and the program as its command, the live session feeding the station camera,
// `station_command start` (taught, then automatic) until the run ends. Each run leaves a folder whose
// package passes the delivery check and matches the camera's own calibration (per eye, R and T); the
// run-history summary and the accuracy probe's baseline then come from the newest run.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "station/station_test_util.h"
#include "calib/package_check.h"
#include "base/unique_fd.h"
#include "support/fixtures/wait_until.h"
#include "support/program/launched_program.h"
#include "support/sim_station/sim_station_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orx::station::test::ScratchDir;
using orx::station::test::SimStationRig;

json read_json(const fs::path& p) {
  std::ifstream in(p);
  return json::parse(in, nullptr, false);
}

class SimStationRunProgram : public ::testing::Test {
 protected:
  // The simulated arm's flags: quick travel times, plus a fault for the tests that need one.
  virtual std::string arm_flags() const { return "--time-scale 0.1"; }
  // Where the console (standard error of the station and the program) goes; empty: the test's own.
  virtual fs::path console_file() const { return {}; }
  // The example configuration as this test runs it (unchanged unless a test says otherwise).
  virtual std::string configuration(std::string example) const { return example; }

  void SetUp() override {
    // The station as the README starts it: scripts/sim-station.sh with the example configuration, the
    // program as its command. The configuration is copied into <home>/scripts (unchanged unless the test
    // says otherwise), so the runs land in <home>/out/station; the arm's travel times are scaled down.
    config_path = home.path() / "scripts" / "config.trovik.toml";
    fs::create_directories(config_path.parent_path());
    std::ofstream(config_path) << configuration(
        orx::test::read_file(fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml"));
    output_root = home.path() / "out" / "station";
    fs::create_directories(home.path() / "user");

    std::vector<std::string> launcher = {"/bin/bash",   ORX_SOURCE_DIR "/scripts/sim-station.sh",
                                         "--dir",       bus.path().string(),
                                         "--config",    config_path.string(),
                                         "--servo-sim", ORX_SERVO_SIM_PATH,
                                         "--arm-flags", arm_flags(),
                                         "--"};
    if (const fs::path console = console_file(); !console.empty())
      launcher.insert(launcher.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>\"$0\"", console.string()});
    program.emplace(orx::test::ProgramLaunch{
        .program = ORX_PROGRAM_PATH, .launcher = launcher, .sim_dir = bus.path(), .home = home.path() / "user"});
    ASSERT_NE(program->port(), 0) << "the program did not serve: " << program->url();
    const json status = call("station_status");
    ASSERT_TRUE(status.is_object()) << status.dump();
    ASSERT_EQ(status["source"], "station") << status.dump();

    auto [code, body] = program->call("start_live_session", {{"request",
                                                              {{"serial", SimStationRig::kSerial},
                                                               {"primaryStreamId", 1},
                                                               {"primaryProfileIndex", 0},
                                                               {"leftProfileIndex", 1},
                                                               {"rightProfileIndex", 2}}}});
    ASSERT_EQ(code, 200) << body;
    const json id = json::parse(body, nullptr, false);
    ASSERT_TRUE(id.is_string()) << body;
    session_id = id.get<std::string>();
  }

  json call(const std::string& command, const json& args = json::object()) {
    auto [code, body] = program->call(command, args, 120);
    EXPECT_EQ(code, 200) << command << ": " << body;
    return json::parse(body, nullptr, false);
  }

  // Starts a run and follows the snapshot until the station is idle again with the run's result.
  json run(const json& args) {
    const json started = call("station_command", {{"name", "start"}, {"args", args}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    if (started["ok"] != true) return json();
    json snap;
    std::string last_message;
    for (int polls = 0; polls < 20000; ++polls) {
      snap = call("station_snapshot");
      if (snap["primary"]["action"] != "wait" && snap["state"] == "IDLE") return snap;
      if (snap["progress"].is_string() && snap["progress"] != last_message) {
        last_message = snap["progress"].get<std::string>();
        std::printf("  %s\n", last_message.c_str());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the run did not end: " << snap.dump();
    return snap;
  }

  // The run's folder: a succeeded manifest, a package that passes the delivery check and matches the camera.
  fs::path expect_good_run(const json& snap, const std::string& what) {
    if (!snap.is_object() || !snap.contains("result") || !snap["result"].is_object()) {
      ADD_FAILURE() << what << ": no result in " << snap.dump();
      return {};
    }
    EXPECT_EQ(snap["result"]["ok"], true) << what << ": " << snap["result"].dump() << "\n" << snap["log"].dump(1);
    const fs::path run_dir = snap["result"]["run_dir"].get<std::string>();
    EXPECT_EQ(run_dir.parent_path(), output_root) << what;
    const json manifest = read_json(run_dir / "run_manifest.json");
    if (!manifest.is_object()) {
      ADD_FAILURE() << what << ": no run manifest in " << run_dir;
      return run_dir;
    }
    EXPECT_EQ(manifest["status"], "succeeded") << what << ": " << manifest.dump(1);
    EXPECT_EQ(manifest["planned"], 15) << what;
    EXPECT_GE(manifest["captured"].get<int>(), 12) << what;
    const fs::path package = run_dir / "calib";
    const auto check = orx::calib::check_calibration_package(package);
    EXPECT_TRUE(check.passed()) << what;
    const auto got = orx::station::test::package_calibration(package);
    for (const std::string& miss : orx::station::test::truth_mismatches(got, SimStationRig::truth()))
      ADD_FAILURE() << what << ": " << miss;
    std::printf("%s: %s\n", what.c_str(), orx::station::test::describe_calibration(got).c_str());
    return run_dir;
  }

  ScratchDir home, bus;
  fs::path config_path, output_root;
  std::optional<orx::test::LaunchedProgram> program;
  std::string session_id;
};

TEST_F(SimStationRunProgram, TaughtAndAutomaticRunsCalibrateTheCameraAndFeedTheSummaryAndTheProbe) {
  // Before the first run there is not even the output folder to look through.
  const json none = call("station_calibration_summary");
  EXPECT_EQ(none.value("code", ""), "station_config") << none.dump();

  const fs::path taught = expect_good_run(run(json::object()), "taught run");
  const fs::path automatic = expect_good_run(run({{"auto", true}}), "automatic run");
  EXPECT_NE(taught, automatic);

  // The automatic run keeps the positions it found, with each distance's Jacobian, for the next one.
  const json positions = read_json(output_root / "auto-calib" / "poses.json");
  ASSERT_TRUE(positions.is_object() && positions.contains("distances")) << "no auto-calib/poses.json";
  ASSERT_EQ(positions["distances"].size(), 3u) << positions.dump(1);
  for (const json& d : positions["distances"]) {
    EXPECT_EQ(d["points"].size(), 5u) << d.dump();
    ASSERT_EQ(d["jacobian"].size(), 2u) << d.dump();
    for (const json& row : d["jacobian"]) EXPECT_EQ(row.size(), 2u) << d.dump();
  }

  // The summary names the newest successful run and the baseline of its quality report.
  const json summary = call("station_calibration_summary");
  ASSERT_TRUE(summary.contains("result") && summary["result"].is_object()) << summary.dump();
  EXPECT_EQ(summary["result"]["runDir"], automatic.string()) << summary.dump();
  const double reported = read_json(automatic / "calib" / "quality_report.json")["baseline_mm"].get<double>();
  char expected[32];
  std::snprintf(expected, sizeof expected, "%.3f", reported);
  EXPECT_EQ(summary["result"]["baselineMm"], expected) << summary.dump();

  // Without a manual baseline the accuracy probe takes that one.
  const json probe = call("run_accuracy_probe", {{"request",
                                                  {{"sessionId", session_id},
                                                   {"left", 280},
                                                   {"top", 150},
                                                   {"width", 80},
                                                   {"height", 80},
                                                   {"frames", 5},
                                                   {"warmupFrames", 0}}}});
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_NEAR(probe["result"]["baselineMm"].get<double>(), std::stod(expected), 1e-9) << probe.dump();
  EXPECT_EQ(probe["result"]["baselineSource"], "station calibration " + automatic.string()) << probe.dump();

  // After its runs the program still stops cleanly.
  EXPECT_EQ(program->stop(), 0);
}

// The arrival check after every move on an arm that misbehaves. A controller whose position cache
// never refreshes says nothing about where the joints went: the run calibrates, and its manifest and
// the log say that arrival could not be confirmed. A servo that really stays put fails every pose it
// should have moved to, even where its reading does not change with the move: joint 3 (off target at
// every pose) stops the run after three moves in a row; joint 1 (off only at the left and right poses,
// each pair between poses it does reach) leaves the run short of pairs, with no package.
struct ArmFault {
  const char* name;
  const char* flags;
  bool calibrates;
  std::vector<std::string> line_parts;  // of the failed run's line
};

class SimStationArmFaultRun : public SimStationRunProgram, public ::testing::WithParamInterface<ArmFault> {
 protected:
  std::string arm_flags() const override { return std::string("--time-scale 0.1 ") + GetParam().flags; }
};

TEST_P(SimStationArmFaultRun, ATaughtRunTellsAFrozenCacheFromAJointOffTarget) {
  const json snap = run(json::object());
  ASSERT_TRUE(snap.is_object() && snap.contains("result") && snap["result"].is_object()) << snap.dump();
  const std::string log = snap["log"].dump();
  if (GetParam().calibrates) {
    const fs::path run_dir = expect_good_run(snap, GetParam().name);
    const json manifest = read_json(run_dir / "run_manifest.json");
    ASSERT_TRUE(manifest.is_object());
    for (const json& pose : manifest["poses"]) {
      if (pose["status"] != "captured") continue;
      ASSERT_TRUE(pose.contains("arrival_unconfirmed")) << pose.dump();
      EXPECT_NE(pose["arrival_unconfirmed"].get<std::string>().find("arrival could not be confirmed"),
                std::string::npos)
          << pose.dump();
    }
    EXPECT_NE(log.find("move NOT confirmed: arrival could not be confirmed: the controller's position cache did not "
                       "refresh (cache_not_refreshed)"),
              std::string::npos)
        << log;
  } else {
    EXPECT_EQ(snap["result"]["ok"], false) << snap["result"].dump();
    const std::string line = snap["result"]["line"].get<std::string>();
    for (const std::string& part : GetParam().line_parts) EXPECT_NE(line.find(part), std::string::npos) << line;
    const fs::path run_dir = snap["result"]["run_dir"].get<std::string>();
    EXPECT_FALSE(fs::exists(run_dir / "calib")) << run_dir;
    // No pose is kept under counts the arm did not reach.
    const json manifest = read_json(run_dir / "run_manifest.json");
    ASSERT_TRUE(manifest.is_object()) << "no run manifest in " << run_dir;
    for (const json& pose : manifest["poses"]) {
      if (pose["status"] == "captured") {
        EXPECT_FALSE(pose.contains("arrival_unconfirmed")) << pose.dump();
      } else {
        EXPECT_EQ(pose["reason"].get<std::string>().rfind("the arm did not reach this pose, so no pair is taken at "
                                                          "it: after the move the arm reads off its targets",
                                                          0),
                  0u)
            << pose.dump();
      }
    }
  }
  EXPECT_EQ(program->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Arms, SimStationArmFaultRun,
                         ::testing::Values(ArmFault{"frozen_cache", "--fault frozen_cache", true, {}},
                                           ArmFault{"joint_3_stays_put",
                                                    "--positions 2048,2048,1000,2048,2048,2045 --silent-servo 3",
                                                    false,
                                                    {": 3 joint moves in a row were not confirmed by the arm, so the "
                                                     "run stops",
                                                     "after the move the arm reads off its targets beyond the "
                                                     "tolerance band: axis 3 at 1000"}},
                                           ArmFault{"joint_1_stays_put",
                                                    "--silent-servo 1",
                                                    false,
                                                    {"only 9 usable calibration poses, fewer than "
                                                     "[calibration].min_pairs = 12: this run produces no calibration "
                                                     "package"}}),
                         [](const ::testing::TestParamInfo<ArmFault>& info) { return std::string(info.param.name); });

// An arm whose servos all answer and take their commands but none moves (power to the motors cut, the
// controller still up): its readings never change, which the position cache alone cannot tell from a
// frozen cache. The camera can: the view at each pose repeats the one before, so those moves count as
// doubted, three in a row stop the run, and no package is computed from one view repeated.
class SimStationStalledArm : public SimStationRunProgram {
 protected:
  std::string arm_flags() const override { return "--time-scale 0.1 --fault stalled"; }
};

TEST_F(SimStationStalledArm, ATaughtRunStopsAndWritesNoPackage) {
  const json snap = run(json::object());
  ASSERT_TRUE(snap.is_object() && snap.contains("result") && snap["result"].is_object()) << snap.dump();
  EXPECT_EQ(snap["result"]["ok"], false) << snap["result"].dump();
  const std::string line = snap["result"]["line"].get<std::string>();
  EXPECT_NE(line.find(": 3 joint moves in a row were not confirmed by the arm, so the run stops"), std::string::npos)
      << line;
  EXPECT_NE(line.find("the view did not change from the last captured pose's"), std::string::npos) << line;
  const fs::path run_dir = snap["result"]["run_dir"].get<std::string>();
  EXPECT_FALSE(fs::exists(run_dir / "calib")) << run_dir;
  const json manifest = read_json(run_dir / "run_manifest.json");
  ASSERT_TRUE(manifest.is_object()) << "no run manifest in " << run_dir;
  EXPECT_EQ(manifest["status"], "failed") << manifest.dump(1);
  int captured = 0;
  for (const json& pose : manifest["poses"]) captured += pose["status"] == "captured";
  EXPECT_LE(captured, 1) << manifest.dump(1);
  EXPECT_EQ(program->stop(), 0);
}

// The same arm away from the safe pose with the camera live: `safe` is not ok (the arm stands still, the
// station in ERROR) and an automatic run fails naming the arm standing still, not its target; nothing in
// the log says a computation finished. Unknown keys move nothing.
TEST_F(SimStationStalledArm, SafeIsNotOkAndAnAutomaticRunFailsNamingTheArmStandingStill) {
  // The camera live: its left eye delivers.
  bool delivers = false;
  for (int tries = 0; tries < 600 && !delivers; ++tries) {
    delivers = program->call("station_frame", {{"pane", "left"}}, 120).first == 200;
    if (!delivers) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(delivers) << "the station camera never delivered a left image";
  for (const auto& [name, args] : {std::pair{"start", json{{"atuo", true}}}, std::pair{"safe", json{{"x", 1}}}}) {
    auto [code, body] = program->call("station_command", {{"name", name}, {"args", args}}, 120);
    EXPECT_EQ(code, 400) << body;
    const json refused = json::parse(body, nullptr, false);
    EXPECT_EQ(refused["code"], "invalid_args") << body;
  }
  auto [code, body] = program->call("station_command", {{"name", "safe"}, {"args", json::object()}}, 120);
  EXPECT_EQ(code, 400) << body;
  const json refused = json::parse(body, nullptr, false);
  EXPECT_EQ(refused["code"], "arm_park_unconfirmed") << body;
  EXPECT_NE(refused.value("error", "").find("the arm stands still"), std::string::npos) << body;
  EXPECT_EQ(call("station_snapshot")["state"], "ERROR");

  const json snap = run(json{{"auto", true}});
  ASSERT_TRUE(snap.is_object() && snap.contains("result") && snap["result"].is_object()) << snap.dump();
  EXPECT_EQ(snap["result"]["ok"], false) << snap["result"].dump();
  const std::string line = snap["result"]["line"].get<std::string>();
  EXPECT_NE(line.find("automatic edge search failed: the arm could not confirm the move and the view did not change"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("the arm stands still"), std::string::npos) << line;
  for (const json& entry : snap["log"])
    EXPECT_EQ(entry.dump().find("computation finished"), std::string::npos) << entry.dump();
  EXPECT_EQ(program->stop(), 0);
}

// A stop signal while a taught run computes, on the program itself. The run is held in its computation
// by stopping the whole program the moment the snapshot says "COMPUTING" (before the computation has
// written any of its package); the signal is then pending when it goes on. The stop parks the arm and
// the run ends with its manifest; the exit code says whether the arm could be parked.
class SimStationStopInTheComputation : public SimStationRunProgram {
 protected:
  fs::path console_file() const override { return home.path() / "console.log"; }

  std::string console() const { return orx::test::read_file(console_file()); }

  // The station's folder on the bus (the arm's state file and adapter live there and beside it).
  fs::path station_dir() const {
    for (const auto& entry : fs::directory_iterator(bus.path()))
      if (entry.is_directory() && entry.path().filename().string().rfind("station.", 0) == 0) return entry.path();
    return {};
  }

  // The program itself, a child of the station script that launched it: once dravolune-tool has handed the
  // process over, its file is the program proper beside it.
  pid_t program_pid() const {
    const fs::path program_file = fs::canonical(ORX_PROGRAM_PATH).parent_path() / "dravolune-tool-app";
    std::istringstream children(orx::test::read_file(fs::path("/proc") / std::to_string(program->pid()) / "task" /
                                                     std::to_string(program->pid()) / "children"));
    for (pid_t child; children >> child;) {
      std::error_code ec;
      if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec) == program_file) return child;
    }
    return -1;
  }

  // Starts a taught run and stops the program (SIGSTOP) once its snapshot says the run computes; the
  // run's folder, with no package in it yet.
  fs::path hold_in_the_computation() {
    const json started = call("station_command", {{"name", "start"}, {"args", json::object()}});
    EXPECT_EQ(started["ok"], true) << started.dump();
    json snap;
    const bool computing = orx::test::wait_until(
        [&] {
          snap = call("station_snapshot");
          return snap["state"] == "COMPUTING" || snap["state"] == "IDLE";
        },
        orx::test::PollEvery{std::chrono::milliseconds(2)});
    held = program_pid();
    if (held <= 0) {
      ADD_FAILURE() << "the program is not a child of the station script";
      return {};
    }
    EXPECT_EQ(::kill(held, SIGSTOP), 0);
    EXPECT_TRUE(computing && snap["state"] == "COMPUTING") << snap.dump();
    fs::path run_dir;
    for (const auto& entry : fs::directory_iterator(output_root)) run_dir = entry.path();
    EXPECT_FALSE(run_dir.empty());
    EXPECT_FALSE(fs::exists(run_dir / "calib")) << "the computation was already writing its package";
    return run_dir;
  }

  // SIGTERM while the program stands still, then on; the exit code (the station script ends with it).
  int stop_held_program() {
    if (held <= 0) return -1;  // never a signal to a process group or to everyone
    EXPECT_EQ(::kill(held, SIGTERM), 0);
    EXPECT_EQ(::kill(held, SIGCONT), 0);
    return program->stop(0);
  }

  pid_t held = -1;
};

// Keeps the last joint counts the arm simulator published until its folder goes away with it.
class ArmStateWatch {
 public:
  explicit ArmStateWatch(const fs::path& dir) : dir_(dir), fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ && ::inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF) >= 0)
      thread_ = std::thread([this] { watch(); });
  }
  ~ArmStateWatch() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Joins the watch (its folder is gone or `done_`): the last state read.
  std::string last() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return last_;
  }

 private:
  void watch() {
    const auto give_up = std::chrono::steady_clock::now() + orx::test::kHangGuard * 4;
    read_state();
    while (!done_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      bool gone = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        gone = gone || (e->mask & (IN_DELETE_SELF | IN_IGNORED));
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (gone) return;
      read_state();
    }
  }
  void read_state() {
    const std::string text = orx::test::read_file(dir_ / "arm-state.toml");
    const auto at = text.find("counts = ");
    if (at != std::string::npos) last_ = text.substr(at, text.find('\n', at) - at);
  }

  fs::path dir_;
  orx::base::UniqueFd fd_;
  std::atomic<bool> done_{false};
  std::string last_;
  std::thread thread_;
};

TEST_F(SimStationStopInTheComputation, TheStopParksTheArmAndTheRunEndsWithItsManifest) {
  const fs::path station = station_dir();
  ASSERT_FALSE(station.empty()) << "no station folder on " << bus.path();
  ArmStateWatch arm(station);
  const fs::path run_dir = hold_in_the_computation();
  ASSERT_FALSE(run_dir.empty());
  EXPECT_EQ(stop_held_program(), 0) << console();
  // The configuration's park counts.
  EXPECT_EQ(arm.last(), "counts = [2043, 2092, 1195, 1250, 2000, 1200]");
  const std::string said = console();
  EXPECT_NE(said.find("[station] stopped the calibration run before exiting: The stop came during the calibration "
                      "computation, which is never interrupted"),
            std::string::npos)
      << said;
  const json manifest = read_json(run_dir / "run_manifest.json");
  ASSERT_TRUE(manifest.is_object()) << "no run manifest in " << run_dir;
  EXPECT_EQ(manifest["status"], "succeeded") << manifest.dump(1);
}

// The arm program dies during the computation: the stop cannot park, the console says why, and the
// exit code is not 0.
TEST_F(SimStationStopInTheComputation, AnArmThatCannotBeParkedEndsTheProgramWithItsOwnCode) {
  const fs::path run_dir = hold_in_the_computation();
  ASSERT_FALSE(run_dir.empty());
  const std::string adapter = orx::test::read_file(bus.path() / "trovik-arm.serial.toml");
  const auto at = adapter.find("pid = ");
  ASSERT_NE(at, std::string::npos) << adapter;
  const pid_t arm_pid = std::stoi(adapter.substr(at + 6));
  ASSERT_GT(arm_pid, 0) << adapter;
  ASSERT_EQ(::kill(arm_pid, SIGKILL), 0);
  EXPECT_EQ(stop_held_program(), 8) << console();
  const std::string said = console();
  EXPECT_NE(said.find("[station] stopped the calibration run before exiting, but the arm was not returned to the safe "
                      "pose: arm serial I/O failed"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[shutdown] exiting with code 8: the tear-down left work unsettled (see above)"),
            std::string::npos)
      << said;
  const json manifest = read_json(run_dir / "run_manifest.json");
  ASSERT_TRUE(manifest.is_object()) << "no run manifest in " << run_dir;
  EXPECT_EQ(manifest["status"], "succeeded") << manifest.dump(1);
}

// An arm that moves but never answers a position read, with an arm time-out above the one the exit's
// bounds used to assume: every move and the park wait out the whole time-out. A stop signal in the first
// move: the stop waits for that move, parks, and the run ends with its "cancelled" manifest before the
// program exits; the park is not confirmed, so neither the console nor the manifest calls the arm parked,
// and the exit code is 8.
class SimStationSlowSilentArm : public SimStationStopInTheComputation {
 protected:
  std::string arm_flags() const override { return "--time-scale 0.1 --fault no_reply"; }
  std::string configuration(std::string example) const override {
    const auto at = example.find("timeout_s = 20.0");
    if (at != std::string::npos) example.replace(at, 16, "timeout_s = 24.0");
    return example;
  }
};

TEST_F(SimStationSlowSilentArm, AStopInAMoveWaitsForItParksAndLeavesTheRunsManifest) {
  const fs::path station = station_dir();
  ASSERT_FALSE(station.empty()) << "no station folder on " << bus.path();
  ArmStateWatch arm(station);
  const json started = call("station_command", {{"name", "start"}, {"args", json::object()}});
  ASSERT_EQ(started["ok"], true) << started.dump();
  json snap;
  ASSERT_TRUE(orx::test::wait_until(
      [&] {
        snap = call("station_snapshot");
        return snap["progress"].is_string() && snap["progress"].get<std::string>().rfind("Pose 1/", 0) == 0;
      },
      orx::test::PollEvery{std::chrono::milliseconds(20)}))
      << snap.dump();
  held = program_pid();
  ASSERT_GT(held, 0) << "the program is not a child of the station script";
  EXPECT_EQ(stop_held_program(), 8) << console();
  const std::string said = console();
  // The stop parked as far as it could: not refused, and not confirmed either.
  EXPECT_NE(said.find("[station] stopped the calibration run before exiting, but the arm was not confirmed in the "
                      "safe pose: the arm was sent back to the safe pose but did not confirm that it got there: the "
                      "arm did not answer the position read before the move"),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("refused"), std::string::npos) << said;
  EXPECT_EQ(said.find("back in the safe pose"), std::string::npos) << said;
  EXPECT_EQ(said.find("did not stop within"), std::string::npos) << said;
  fs::path run_dir;
  for (const auto& entry : fs::directory_iterator(output_root)) run_dir = entry.path();
  ASSERT_FALSE(run_dir.empty());
  const json manifest = read_json(run_dir / "run_manifest.json");
  ASSERT_TRUE(manifest.is_object()) << "no run manifest in " << run_dir;
  EXPECT_EQ(manifest["status"], "cancelled") << manifest.dump(1);
  EXPECT_EQ(manifest["line"], "Stopped by the operator");
  // "cancelled" is no clean stop here: the manifest says that the arm did not confirm the safe pose.
  EXPECT_EQ(manifest.value("arm", ""), "not_confirmed") << manifest.dump(1);
  EXPECT_NE(manifest.value("arm_reason", "").find("did not confirm that it got there"), std::string::npos)
      << manifest.dump(1);
  // The park's frames reached the arm: it stands at the configuration's park counts.
  EXPECT_EQ(arm.last(), "counts = [2043, 2092, 1195, 1250, 2000, 1200]");
}

}  // namespace
