// The program on the simulated station, as an operator meets it: orx-servo-sim plugged into the
// simulated USB bus is the only listed port, so the example configuration opens the hardware source at
// start-up; the arm check, the panes and the chessboard check on the simulated camera's board.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "../station/servo_sim_process.h"
#include "../station/station_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Starts the program with its stdout on a pipe, takes the URL from its first output line to learn
// the port and token, and terminates it on destruction.
class Program {
 public:
  explicit Program(const std::vector<std::string>& extra_env) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_strings;
    // The inherited environment loses ORX_SIM_DIR, DISPLAY and every VELNOR_ variable. Only
    // extra_env then decides the simulation directory and station config the program sees.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ORX_SIM_DIR=", 12) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0 &&
          std::strncmp(*e, "VELNOR_", 7) != 0)
        env_strings.emplace_back(*e);
    for (const auto& e : extra_env) env_strings.push_back(e);
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);
    std::string program = ORX_PROGRAM_PATH;
    // With port 0 the program's port is learned from its first output line rather than fixed here.
    std::vector<std::string> args = {program, "--no-window", "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    // Reads one byte at a time up to the first newline, blocking until it arrives or the pipe
    // closes.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    std::smatch m;
    if (std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_\-]+))"))) {
      port = std::stoi(m[1]);
      token = m[2];
    }
  }
  // SIGTERM, then reap the child so it does not linger after the test.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // POSTs the JSON arguments to `/ipc/<command>` with the bearer token and a 30 s read timeout. No
  // response is reported as status 0 with an empty body.
  std::pair<int, std::string> call(const std::string& command, const json& args = json::object()) const {
    httplib::Client c("127.0.0.1", port);
    c.set_bearer_token_auth(token);
    c.set_read_timeout(30, 0);
    auto res = c.Post("/ipc/" + command, args.dump(), "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }
  int port = 0;
  std::string token;

 private:
  pid_t pid_ = -1;
};

TEST(SimStationProgram, ExampleConfigurationOnTheSimulatedArmAndCamera) {
  orx::station::test::ScratchDir bus;
  fs::create_directories(bus.path() / "station");
  // No `--positions` are given here, unlike the calibration test.
  orx::station::test::ServoSimProcess arm({"--name", "trovik-arm", "--state-file",
                                           (bus.path() / "station/arm-state.toml").string(), "--time-scale", "0.05"},
                                          bus.path());
  const std::string pty = arm.first_line();
  ASSERT_FALSE(pty.empty());
  // The camera's target follows the same arm state file the servo sim writes.
  bus.write("ORX0000000000000001.toml", "[target]\narm_state = \"station/arm-state.toml\"\n");

  Program program({"ORX_SIM_DIR=" + bus.path().string(),
                   "VELNOR_STATION_CONFIG=" + std::string(ORX_SOURCE_DIR) + "/scripts/config.trovik.toml"});
  ASSERT_NE(program.port, 0);

  auto [status_code, status_body] = program.call("station_status");
  ASSERT_EQ(status_code, 200) << status_body;
  const json status = json::parse(status_body);
  EXPECT_EQ(status["source"], "station") << status.dump();
  EXPECT_EQ(status["reason"], nullptr);

  auto [ports_code, ports_body] = program.call("list_station_serial_ports");
  const json ports = json::parse(ports_body);
  // The port the program chose must be the simulated arm's, the only one listed.
  EXPECT_EQ(ports["result"]["currentPort"], pty) << ports_body;

  auto [probe_code, probe_body] = program.call("probe_station_arm");
  const json probe = json::parse(probe_body);
  ASSERT_EQ(probe["ok"], true) << probe_body;
  // `rfind` with position 0 returns 0 only when the line starts with the text.
  EXPECT_EQ(probe["result"]["line"].get<std::string>().rfind("Arm online: read joint counts Joint 1=", 0), 0u);

  auto [snap_code, snap_body] = program.call("station_snapshot");
  const json snap = json::parse(snap_body);
  EXPECT_EQ(snap["state"], "IDLE");
  EXPECT_FALSE(snap["poses"]["rows"].empty());

  auto [live_code, live_body] = program.call(
      "start_live_session", {{"request", {{"serial", "ORX0000000000000001"}, {"primaryStreamId", 1}, {"primaryProfileIndex", 0},
                                          {"leftProfileIndex", 1}, {"rightProfileIndex", 2}}}});
  ASSERT_EQ(live_code, 200) << live_body;
  std::pair<int, std::string> board;
  // Up to 20 attempts, stopping at the first 200, since the live session has only just been
  // started.
  for (int attempt = 0; attempt < 20; ++attempt) {
    board = program.call("detect_station_chessboard", {{"pattern", "8x6"}});
    if (board.first == 200) break;
  }
  ASSERT_EQ(board.first, 200) << board.second;
  const json found = json::parse(board.second);
  // 48 corners = 8 x 6 for the requested pattern.
  EXPECT_EQ(found["corners"].size(), 48u);
  EXPECT_EQ(found["image"], (json{{"height", 480}, {"width", 640}}));
  EXPECT_GT(found["margin_px"].get<double>(), 0.0);
}

}  // namespace
