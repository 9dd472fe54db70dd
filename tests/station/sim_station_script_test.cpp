// scripts/sim-station.sh as a user runs it: folders given relative to the caller's folder, a bus that
// already has the camera left exactly as it was, a stale orx-servo-sim brought up to date through the
// cmake build, a stop signal that reaches the command and still cleans the bus, and the board beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "station/station_test_util.h"
#include "support/program/child_process.h"

namespace {

namespace fs = std::filesystem;
using orx::station::test::ScratchDir;
using orx::test::ChildProcess;
using orx::test::ChildSpawn;

constexpr const char* kCamera = "ORX0000000000000001.toml";

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.insert(entry.path().filename().string());
  return out;
}

ChildSpawn script(const fs::path& script_path, const fs::path& cwd, std::vector<std::string> args,
                  std::vector<std::string> env = {}) {
  ChildSpawn spawn;
  spawn.argv = {"/bin/bash", script_path.string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.cwd = cwd;
  spawn.drop_env = {"ORX_SIM_DIR=", "VELNOR_"};
  spawn.env = std::move(env);
  spawn.capture_stderr = true;
  return spawn;
}

const fs::path kScript = fs::path(ORX_SOURCE_DIR) / "scripts/sim-station.sh";

TEST(SimStationScript, RelativeFoldersAreTheCallersAndTheBusIsCleanedAfterwards) {
  ScratchDir caller;
  caller.write("cfg/station.toml",
               orx::station::test::read_file(fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml"));
  ChildProcess child(
      script(kScript, caller.path(),
             {"--dir", "bus", "--config", "cfg/station.toml", "--servo-sim", ORX_SERVO_SIM_PATH, "--", "/bin/sh", "-c",
              "echo \"$ORX_SIM_DIR\"; echo \"$VELNOR_STATION_CONFIG\"; ls \"$ORX_SIM_DIR\""}));
  const fs::path bus = caller.path() / "bus";
  EXPECT_EQ(child.read_line().value_or(""), bus.string());
  EXPECT_EQ(child.read_line().value_or(""), (caller.path() / "cfg/station.toml").string());
  std::set<std::string> listed;
  while (auto line = child.read_line()) listed.insert(*line);
  EXPECT_EQ(orx::test::exit_status(child.stop(0)), 0) << child.read_error();
  // While the command ran the bus held the camera, the arm's adapter and the arm's state folder.
  EXPECT_EQ(listed.count(kCamera), 1u) << ::testing::PrintToString(listed);
  EXPECT_EQ(listed.count("trovik-arm.serial.toml"), 1u) << ::testing::PrintToString(listed);
  EXPECT_EQ(
      std::count_if(listed.begin(), listed.end(), [](const std::string& n) { return n.rfind("station.", 0) == 0; }), 1);
  // The caller's bus folder stays (it was given), empty again.
  EXPECT_TRUE(fs::is_directory(bus));
  EXPECT_EQ(names_in(bus), std::set<std::string>{});
}

TEST(SimStationScript, ABusThatAlreadyHasTheCameraIsLeftAsItWas) {
  ScratchDir caller;
  caller.write(std::string("bus/") + kCamera, "# someone else's camera\n");
  ChildProcess child(
      script(kScript, caller.path(),
             {"--dir", (caller.path() / "bus").string(), "--servo-sim", ORX_SERVO_SIM_PATH, "--", "/bin/true"}));
  EXPECT_EQ(orx::test::exit_status(child.stop(0)), 1);
  EXPECT_NE(child.read_error().find("is already plugged into"), std::string::npos);
  EXPECT_EQ(names_in(caller.path() / "bus"), std::set<std::string>{kCamera});
  EXPECT_EQ(orx::station::test::read_file(caller.path() / "bus" / kCamera), "# someone else's camera\n");
}

TEST(SimStationScript, AStaleServoSimIsRebuiltThroughTheCmakeBuild) {
  // A checkout whose build folder holds an orx-servo-sim from older sources, and a cmake that records
  // its calls and, asked to build that target, puts the current program in its place.
  ScratchDir tmp;
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo / "scripts");
  fs::copy_file(kScript, repo / "scripts/sim-station.sh");
  fs::copy_file(fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml", repo / "scripts/config.trovik.toml");
  tmp.write("repo/build/build.ninja", "");
  tmp.write("repo/build/orx-servo-sim", "#!/bin/sh\necho 'orx-servo-sim from older sources' >&2\nexit 1\n");
  tmp.write("bin/cmake",
            "#!/bin/sh\n"
            "echo \"$*\" >>\"$FAKE_CMAKE_LOG\"\n"
            "case \"$*\" in *'--target orx-servo-sim'*) rm -f build/orx-servo-sim; "
            "ln -s \"$CURRENT_SERVO_SIM\" build/orx-servo-sim ;; esac\n");
  for (const char* program : {"repo/build/orx-servo-sim", "bin/cmake"}) ::chmod((tmp.path() / program).c_str(), 0755);
  const fs::path log = tmp.path() / "cmake.log";
  ChildProcess child(
      script(repo / "scripts/sim-station.sh", tmp.path(), {"--", "/bin/true"},
             {"PATH=" + (tmp.path() / "bin").string() + ":" + ::getenv("PATH"), "FAKE_CMAKE_LOG=" + log.string(),
              std::string("CURRENT_SERVO_SIM=") + ORX_SERVO_SIM_PATH}));
  EXPECT_EQ(orx::test::exit_status(child.stop(0)), 0) << child.read_error();
  const std::string calls = fs::exists(log) ? orx::station::test::read_file(log) : "";
  EXPECT_NE(calls.find("--build build"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--target orx-servo-sim"), std::string::npos) << calls;
}

TEST(SimStationScript, AStopSignalReachesTheCommandAndTheBusIsCleaned) {
  ScratchDir caller;
  // The command is a second simulated arm: it prints its terminal, serves until SIGTERM and then ends.
  ChildProcess child(
      script(kScript, caller.path(),
             {"--dir", "bus", "--servo-sim", ORX_SERVO_SIM_PATH, "--", ORX_SERVO_SIM_PATH, "--name", "second-arm"}));
  const std::string pty = child.read_line().value_or("");
  ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty << child.read_error();
  EXPECT_EQ(orx::test::exit_status(child.stop(SIGTERM)), 0) << child.read_error();
  EXPECT_EQ(names_in(caller.path() / "bus"), std::set<std::string>{});
}

// Without a command the station serves until Ctrl-C (or SIGTERM), the way it is meant to end: it prints
// what to export, and the stop ends it with 0 and an empty bus.
TEST(SimStationScript, WithoutACommandItServesUntilStoppedAndEndsWithZero) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    ScratchDir caller;
    ChildProcess child(script(kScript, caller.path(), {"--dir", "bus", "--servo-sim", ORX_SERVO_SIM_PATH}));
    std::vector<std::string> printed;
    while (auto line = child.read_line()) {
      printed.push_back(*line);
      if (*line == "# Ctrl-C stops it.") break;
    }
    ASSERT_FALSE(printed.empty());
    ASSERT_EQ(printed.back(), "# Ctrl-C stops it.") << child.read_error();
    EXPECT_NE(std::find(printed.begin(), printed.end(), "export ORX_SIM_DIR=" + (caller.path() / "bus").string()),
              printed.end())
        << ::testing::PrintToString(printed);
    EXPECT_EQ(orx::test::exit_status(child.stop(signal)), 0) << child.read_error();
    EXPECT_EQ(names_in(caller.path() / "bus"), std::set<std::string>{});
  }
}

// With --board the command finds the camera's board as an upload would: the camera's USB network link on
// the bus, the board-sim ssh first on PATH and the board answering at 127.0.0.1; at the end the board's
// sshd is gone and the bus is empty again.
TEST(SimStationScript, WithBoardTheBoardAnswersOnTheCamerasLinkAndIsStoppedAfterwards) {
  ScratchDir caller;
  ChildProcess child(script(
      kScript, caller.path(),
      {"--board", "--dir", "bus", "--servo-sim", ORX_SERVO_SIM_PATH, "--", "/bin/sh", "-c",
       "cat \"$ORX_SIM_DIR/class/net/usb0/serial\"; ip -j addr show; ip -j link show; command -v ssh; "
       "ssh root@127.0.0.1 systemctl is-active stereo-pipeline.service; cat \"$BOARD_SIM_DIR/ssh/sshd.pid.launch\""}));
  const fs::path bus = caller.path() / "bus";
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(orx::test::exit_status(child.stop(0)), 0) << child.read_error();
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines) << child.read_error();
  EXPECT_EQ(lines[0], "ORX0000000000000001");
  EXPECT_NE(lines[1].find(R"("ifname":"usb0")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"("local":"127.0.0.2","prefixlen":24)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("driver":"cdc_ncm")"), std::string::npos) << lines[2];
  EXPECT_EQ(fs::path(lines[3]).filename(), "ssh");
  EXPECT_EQ(fs::path(lines[3]).parent_path().filename(), "shims") << lines[3];
  EXPECT_EQ(lines[4], "active");
  // The board's sshd runs in a session of its own; it has ended, not merely lost its folder.
  const std::string stat = orx::station::test::read_file("/proc/" + lines[5] + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  EXPECT_EQ(names_in(bus), std::set<std::string>{});
}

}  // namespace
