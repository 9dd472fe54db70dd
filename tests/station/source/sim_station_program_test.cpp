// The program on the simulated station, as an operator meets it: orx-servo-sim plugged into the
// simulated USB bus is the only listed port, so the example configuration opens the hardware source at
// start-up; the arm check, the panes and the chessboard check on the simulated camera's board.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/program/launched_program.h"
#include "station/servo_sim_process.h"
#include "station/station_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the built program as a separate process against a simulated arm and a simulated camera, and
// drives it only through its command calls.
TEST(SimStationProgram, ExampleConfigurationOnTheSimulatedArmAndCamera) {
  orx::station::test::ScratchDir bus;
  fs::create_directories(bus.path() / "station");
  // The simulator's first output line is the pseudo-terminal path of the arm, which the port
  // listing must later report as the current port.
  orx::station::test::ServoSimProcess arm({"--name", "trovik-arm", "--state-file",
                                           (bus.path() / "station/arm-state.toml").string(), "--time-scale", "0.05"},
                                          bus.path());
  const std::string pty = arm.first_line();
  ASSERT_FALSE(pty.empty());
  // The file name is the serial that start_live_session asks for below, and arm_state points at
  // the same state file the arm simulator was started with.
  bus.write("ORX0000000000000001.toml", "[target]\narm_state = \"station/arm-state.toml\"\n");

  // The configuration comes from the source tree's example file, and the simulated bus directory
  // is the one holding the arm and the target.
  orx::test::LaunchedProgram program(
      {.program = ORX_PROGRAM_PATH,
       .sim_dir = bus.path(),
       .env = {"VELNOR_STATION_CONFIG=" + std::string(ORX_SOURCE_DIR) + "/scripts/config.trovik.toml"}});
  // A port of zero means the program never became reachable, so the test stops before making any
  // call.
  ASSERT_NE(program.port(), 0);

  auto [status_code, status_body] = program.call("station_status");
  ASSERT_EQ(status_code, 200) << status_body;
  const json status = json::parse(status_body);
  EXPECT_EQ(status["source"], "station") << status.dump();
  EXPECT_EQ(status["reason"], nullptr);

  auto [ports_code, ports_body] = program.call("list_station_serial_ports");
  const json ports = json::parse(ports_body);
  // With the simulator as the only listed port, the unconfigured example settles on that
  // pseudo-terminal.
  EXPECT_EQ(ports["result"]["currentPort"], pty) << ports_body;

  auto [probe_code, probe_body] = program.call("probe_station_arm");
  const json probe = json::parse(probe_body);
  ASSERT_EQ(probe["ok"], true) << probe_body;
  EXPECT_EQ(probe["result"]["line"].get<std::string>().rfind("Arm online: read joint counts Joint 1=", 0), 0u);

  auto [snap_code, snap_body] = program.call("station_snapshot");
  const json snap = json::parse(snap_body);
  EXPECT_EQ(snap["state"], "IDLE");
  EXPECT_FALSE(snap["poses"]["rows"].empty());

  // The station only reads frames from a live session, so one has to be started before the
  // chessboard check can see the board.
  auto [live_code, live_body] = program.call("start_live_session", {{"request",
                                                                     {{"serial", "ORX0000000000000001"},
                                                                      {"primaryStreamId", 1},
                                                                      {"primaryProfileIndex", 0},
                                                                      {"leftProfileIndex", 1},
                                                                      {"rightProfileIndex", 2}}}});
  ASSERT_EQ(live_code, 200) << live_body;
  std::pair<int, std::string> board;
  // Retried up to 20 times because the first frame sets may not have arrived yet; the last reply
  // is kept for the failure message.
  for (int attempt = 0; attempt < 20; ++attempt) {
    board = program.call("detect_station_chessboard", {{"pattern", "8x6"}});
    if (board.first == 200) break;
  }
  ASSERT_EQ(board.first, 200) << board.second;
  const json found = json::parse(board.second);
  // An 8x6 pattern has 8 × 6 = 48 inner corners, found on a 640x480 image.
  EXPECT_EQ(found["corners"].size(), 48u);
  EXPECT_EQ(found["image"], (json{{"height", 480}, {"width", 640}}));
  EXPECT_GT(found["margin_px"].get<double>(), 0.0);
}

}  // namespace
