// End to end: the program with --no-window on the simulated camera and the simulated servo bus on a
// pseudo-terminal, driven over its loopback HTTP bridge: the stub with its reason, the port choice,
// the configuration switch to the hardware source, snapshot, arm check, panes and a write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/fixtures/wait_until.h"
#include "support/program/launched_program.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "station/station_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orx::testing::ServoBusSim;

constexpr const char* kSerial = "ORX00000000000000E7";

class Program {
 public:
  Program(const fs::path& sim_dir, const fs::path& config)
      : launched_({.program = ORX_PROGRAM_PATH,
                   .sim_dir = sim_dir,
                   .home = sim_dir,
                   .env = {"VELNOR_STATION_CONFIG=" + config.string()}}),
        port(launched_.port()) {}
  std::pair<int, std::string> call(const std::string& command, const json& args) const {
    return launched_.call(command, args, 20);
  }
  json ok(const std::string& command, const json& args = json::object()) const {
    auto [status, body] = call(command, args);
    EXPECT_EQ(status, 200) << command << ": " << body;
    return status == 200 && !body.empty() && body[0] != '\xFF' && body.compare(0, 4, "ORXD") != 0 ? json::parse(body)
                                                                                                  : json();
  }

 private:
  orx::test::LaunchedProgram launched_;

 public:
  const int port;
};

struct ProgramFixture : ::testing::Test {
  orx::station::test::ScratchDir dir;
  fs::path sim_dir;
  void SetUp() override {
    sim_dir = dir.path() / "sim";
    fs::create_directories(sim_dir);
    std::ofstream(sim_dir / (std::string(kSerial) + ".toml")) << "";
  }
};

TEST_F(ProgramFixture, WithoutConfigurationTheStubAnswers) {
  Program program(sim_dir, dir.path() / "missing.toml");
  ASSERT_NE(program.port, 0);
  const json status = program.ok("station_status");
  EXPECT_EQ(status["source"], "stub");
  EXPECT_EQ(status["reason"]["code"], "station_config");
  const json snap = program.ok("station_snapshot");
  EXPECT_EQ(snap["state"], "IDLE");
  EXPECT_EQ(snap["panes"]["left"]["available"], false);
  auto [frame_status, frame_body] = program.call("station_frame", {{"pane", "depth"}});
  EXPECT_EQ(frame_status, 400);
  EXPECT_EQ(json::parse(frame_body)["code"], "frame_unavailable");
  auto [board_status, board_body] = program.call("detect_station_chessboard", json::object());
  EXPECT_EQ(board_status, 400);
  EXPECT_EQ(json::parse(board_body)["code"], "chessboard_frame_unavailable");
  EXPECT_EQ(program.ok("probe_station_arm")["code"], "source_unavailable");
  const json diagnostics = program.ok("get_diagnostics");
  EXPECT_NE(diagnostics.dump().find("logs.stationSourceUnavailable"), std::string::npos);
}

TEST_F(ProgramFixture, HardwareSourceOnTheSimulatedArm) {
  ServoBusSim::Options options;
  options.positions = {2048, 2048, 2048, 2048, 2048, 1200};
  options.time_scale = 0.05;
  ServoBusSim bus(options);
  orx::station::test::ConfigText text;
  text.set("settle_s", "0.0").set("park_time_ms", "100").set("move_speed", "3000");
  const fs::path config = dir.write("scripts/config.trovik.toml", text.str());
  Program program(sim_dir, config);
  ASSERT_NE(program.port, 0);

  // No port in the configuration and none listed: the stub says so.
  json status = program.ok("station_status");
  EXPECT_EQ(status["source"], "stub");
  EXPECT_NE(status["reason"]["message"].get<std::string>().find("does not specify a servo serial port"),
            std::string::npos);

  EXPECT_EQ(program.ok("set_station_serial_port", {{"port", "bad\x01port"}})["code"], "station_config");
  const json chosen = program.ok("set_station_serial_port", {{"port", " " + bus.port_path() + " "}});
  ASSERT_EQ(chosen["ok"], true) << chosen.dump();
  EXPECT_EQ(chosen["result"]["currentPort"], bus.port_path());
  EXPECT_EQ(chosen["result"]["configPath"], config.string());

  const json switched = program.ok("load_station_config", {{"path", config.string()}});
  ASSERT_EQ(switched["ok"], true) << switched.dump();
  EXPECT_EQ(switched["result"]["source"], "station");
  EXPECT_EQ(program.ok("station_status")["source"], "station");

  const json probe = program.ok("probe_station_arm");
  ASSERT_EQ(probe["ok"], true) << probe.dump();
  EXPECT_EQ(
      probe["result"]["line"],
      "Arm online: read joint counts Joint 1=2048 Joint 2=2048 Joint 3=2048 Joint 4=2048 Joint 5=2048 Joint 6=1200");

  json snap = program.ok("station_snapshot");
  EXPECT_EQ(snap["state_label"], "Idle");
  EXPECT_EQ(snap["poses"]["labels"][0], "Joint 1");
  EXPECT_EQ(snap["poses"]["rows"][0]["label"], "g1.center");
  EXPECT_EQ(snap["primary"]["label"], "Start calibration");

  auto [cmd_status, cmd_body] = program.call(
      "station_command",
      {{"name", "set_axis"}, {"args", {{"movement", "g1"}, {"pose", "center"}, {"joint", "j2"}, {"text", "+10"}}}});
  ASSERT_EQ(cmd_status, 200) << cmd_body;
  EXPECT_EQ(json::parse(cmd_body)["result"]["after"], 2058);
  EXPECT_NE(orx::station::test::read_file(config).find("center = [2048, 2058, 2048, 2048, 2048, 1200]"),
            std::string::npos);
  auto [bad_status, bad_body] =
      program.call("station_command", {{"name", "move_joint"}, {"args", {{"counts", {1, 2, 3}}}}});
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(json::parse(bad_body)["code"], "invalid_args");

  // Panes follow the live view: start it on the simulated camera and read all three.
  auto [live_status, live_body] = program.call("start_live_session", {{"request",
                                                                       {{"serial", kSerial},
                                                                        {"primaryStreamId", 1},
                                                                        {"primaryProfileIndex", 0},
                                                                        {"leftProfileIndex", 1},
                                                                        {"rightProfileIndex", 2}}}});
  ASSERT_EQ(live_status, 200) << live_body;
  for (const auto& [pane, magic] : std::vector<std::pair<std::string, std::string>>{
           {"left", "\xFF\xD8\xFF"}, {"right.jpg", "\xFF\xD8\xFF"}, {"depth", "ORXD"}}) {
    std::pair<int, std::string> answer;
    for (int attempt = 0; attempt < 20; ++attempt) {
      answer = program.call("station_frame", {{"pane", pane}});
      if (answer.first == 200) break;
    }
    ASSERT_EQ(answer.first, 200) << pane << ": " << answer.second;
    EXPECT_EQ(answer.second.compare(0, magic.size(), magic), 0) << pane;
  }
  snap = program.ok("station_snapshot");
  EXPECT_EQ(snap["view"]["pair"], true);
  EXPECT_EQ(snap["view"]["depth"], true);
  EXPECT_NE(snap["device"]["line"].get<std::string>().find("camera: live session"), std::string::npos);
}

// The loopback board of scripts/board-sim.sh (a real sshd on 127.0.0.1), started for one test.
class LoopbackBoard {
 public:
  explicit LoopbackBoard(fs::path dir) : dir_(std::move(dir)) {
    const std::string start = "bash '" ORX_SOURCE_DIR "/scripts/board-sim.sh' start '" + dir_.string() + "' >/dev/null";
    started_ = std::system(start.c_str()) == 0;
  }
  ~LoopbackBoard() {
    const std::string stop = "bash '" ORX_SOURCE_DIR "/scripts/board-sim.sh' stop '" + dir_.string() + "' >/dev/null";
    std::system(stop.c_str());
  }
  bool started() const { return started_; }
  const fs::path& dir() const { return dir_; }
  // The ssh and scp clients (and their shims) of this computer that talk to this board, as "pid: command".
  std::vector<std::string> clients() const {
    std::vector<std::string> found;
    const std::string config = (dir_ / "ssh/config").string(), shims = (dir_ / "shims/").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = orx::station::test::read_file(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(config) != std::string::npos || cmdline.rfind("/bin/bash " + shims, 0) == 0)
        found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
  }
  // The board's side of the ssh sessions still going, held ones included.
  std::vector<std::string> sessions() const {
    std::vector<std::string> found;
    const std::string shell = (dir_ / "board/board-shell").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = orx::station::test::read_file(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(shell) != std::string::npos) found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
  }
  // Lets a held command go on; true once the board has done with it (and with any restart it asked for).
  bool release_hold() const {
    fs::remove(dir_ / "faults/hold-before");
    return orx::test::wait_until([&] { return sessions().empty() && fs::is_empty(dir_ / "jobs"); },
                                 orx::test::PollEvery{std::chrono::milliseconds(20)});
  }
  std::string app_pid() const { return orx::station::test::read_file(dir_ / "board/run/app.pid"); }
  fs::path data() const { return dir_ / "board/opt/dravolune-q218/current/data"; }
  std::vector<std::string> data_entries() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(data())) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

 private:
  fs::path dir_;
  bool started_ = false;
};

// The program on the simulated camera with `config` as its station, reaching `board` through its ssh/scp
// shims (which refuse any destination but the loopback board).
orx::test::ProgramLaunch launch_with_board(const fs::path& sim_dir, const fs::path& config,
                                           const LoopbackBoard& board) {
  const char* path = std::getenv("PATH");
  return {.program = ORX_PROGRAM_PATH,
          .sim_dir = sim_dir,
          .home = sim_dir,
          .env = {"VELNOR_STATION_CONFIG=" + config.string(),
                  "PATH=" + (board.dir() / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Loads the station (its arm on `bus`, `config`) and starts a rollback to the board's backup, which needs no
// calibration run to reach the board: the deploy command's answer.
json start_rollback(const orx::test::LaunchedProgram& program, const ServoBusSim& bus, const fs::path& config) {
  auto ok = [&](const std::string& command, const json& args) {
    auto [status, body] = program.call(command, args, 20);
    EXPECT_EQ(status, 200) << command << ": " << body;
    return status == 200 ? json::parse(body) : json();
  };
  EXPECT_EQ(ok("set_station_serial_port", {{"port", bus.port_path()}})["ok"], true);
  EXPECT_EQ(ok("load_station_config", {{"path", config.string()}})["ok"], true);
  return ok("station_command",
            {{"name", "deploy"},
             {"args", {{"restore_backup", "/root/calib-backup-20250101-120000"}, {"board_host", "127.0.0.1"}}}});
}

// A stop signal while a board upload is held on the board: the program's own wind-down (the unattended
// mode is off) ends the upload's ssh rather than leaving it running in its own process group after the
// program has gone, and exits 8, since the board's outcome is unknown.
TEST_F(ProgramFixture, AStopSignalDuringAHeldUploadLeavesNoSshOfItRunning) {
  ServoBusSim::Options options;
  options.time_scale = 0.05;
  ServoBusSim bus(options);
  orx::station::test::ConfigText text;
  text.set("settle_s", "0.0").set("park_time_ms", "100").set("move_speed", "3000");
  const fs::path config = dir.write("scripts/config.trovik.toml", text.str());
  LoopbackBoard board(dir.path() / "board");
  ASSERT_TRUE(board.started());
  // A backup on the board to restore: no calibration run is needed for the upload to reach the board.
  for (const char* name :
       {"stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin", "manifest.json"})
    dir.write("board/board/root/calib-backup-20250101-120000/" + std::string(name), std::string("backup ") + name);
  dir.write("board/faults/hold-before", "mv -f\n");

  orx::test::LaunchedProgram program(launch_with_board(sim_dir, config, board));
  ASSERT_NE(program.port(), 0);
  const json started = start_rollback(program, bus, config);
  ASSERT_EQ(started["ok"], true) << started.dump();
  ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board.dir() / "state/held"); }));
  ASSERT_FALSE(board.clients().empty());

  EXPECT_EQ(program.stop(SIGTERM), 8);
  EXPECT_EQ(board.clients(), std::vector<std::string>{});
  fs::remove(board.dir() / "faults/hold-before");
}

}  // namespace

namespace {

// A stop signal while the board holds back a command of an upload: once the program has gone, the board
// gets round to the command, which must then not run. The station's rollback held at its copy back and at
// its restart, and the board calibration commands' upload held at its staging folder and at its restart:
// afterwards the board's files and its application are as they were when the command was held, and no
// staging folder is left on it.
TEST_F(ProgramFixture, AStopSignalLeavesNoHeldBoardCommandToRunAfterTheProgram) {
  ServoBusSim::Options options;
  options.time_scale = 0.05;
  ServoBusSim bus(options);
  orx::station::test::ConfigText text;
  text.set("settle_s", "0.0").set("park_time_ms", "100").set("move_speed", "3000");
  const fs::path config = dir.write("scripts/config.trovik.toml", text.str());
  const std::vector<std::string> files = {"stereo_calib.ini", "stereo_calib_left_mesh.bin",
                                          "stereo_calib_right_mesh.bin", "manifest.json"};
  for (const auto& name : files) dir.write("calib/" + name, "uploaded " + name);
  struct Case {
    const char* name;
    std::string hold;
    bool station;  // the station's rollback; else the board calibration commands' upload
  };
  const Case cases[] = {
      {"rollback held at its copy back", ".restore", true},
      {"rollback held at its restart", "nohup", true},
      {"upload held at its staging folder", "&& mkdir -p", false},
      {"upload held at its restart", "systemctl restart dravolune-q218", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "board" + std::to_string(n++);
    LoopbackBoard board(dir.path() / folder);
    ASSERT_TRUE(board.started());
    for (const auto& name : files)
      dir.write(folder + "/board/root/calib-backup-20250101-120000/" + name, "backup " + name);
    const std::string pid = board.app_pid();
    dir.write(folder + "/faults/hold-before", c.hold + "\n");

    orx::test::LaunchedProgram program(launch_with_board(sim_dir, config, board));
    ASSERT_NE(program.port(), 0);
    std::future<std::pair<int, std::string>> upload;
    if (c.station) {
      const json started = start_rollback(program, bus, config);
      ASSERT_EQ(started["ok"], true) << started.dump();
    } else {
      // The command answers once the upload has ended: it is called aside.
      upload = std::async(std::launch::async, [&] {
        return program.call("upload_calibration_package",
                            {{"boardHost", "127.0.0.1"}, {"calibDir", (dir.path() / "calib").string()}}, 120);
      });
    }
    ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board.dir() / "state/held"); }));
    const std::vector<std::string> held = board.data_entries();

    const int code = program.stop(SIGTERM);
    EXPECT_TRUE(code == 0 || code == 8) << code;
    EXPECT_EQ(board.clients(), std::vector<std::string>{});
    if (upload.valid()) upload.wait();
    ASSERT_TRUE(board.release_hold());
    EXPECT_EQ(board.app_pid(), pid) << "the board's application was restarted after the program had ended";
    EXPECT_EQ(board.data_entries(), held);
  }
}

}  // namespace
