// The program started with the unattended mode's switch on, without a window and inside xvfb-run with
// one: the mode's lines on standard output and the process's exit code, on a stub station (no
// configuration) and on the simulated station (orx-servo-sim and the simulated camera) with no serial.
#include <gtest/gtest.h>

#include <filesystem>

#include "station/servo_sim_process.h"
#include "station/station_test_util.h"
#include "autorun/finished_program.h"

namespace orx::autorun::test {
namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process in a scratch folder, once with --no-window and once
// windowed, and compares its exit status and its lines with the "[autorun]" prefix against fixed
// lists. program_in supplies the command, working folder and environment, and run_to_end waits for
// the process and collects its status and lines. With no configuration the station is the stub and
// the expected code is 3. With the simulated arm running, a bus file naming a camera and the
// source tree's configuration, the camera is listed and the code is 2, because no serial was
// given.
const std::string kStartLine =
    "[autorun] VELNOR_CORVEL_AUTORUN=1: temporary automation harness starting (a temporary tool, not a product "
    "feature)";

// Points ORX_SIM_DIR and HOME into the scratch folder and creates both folders first, so each run
// reads only its own simulation bus and home. env arrives as a copy and gets these two entries
// appended after the caller's own.
ProgramRun program_in(const fs::path& dir, bool windowed, std::vector<std::string> env) {
  env.push_back("ORX_SIM_DIR=" + (dir / "bus").string());
  env.push_back("HOME=" + (dir / "home").string());
  fs::create_directories(dir / "bus");
  fs::create_directories(dir / "home");
  std::vector<std::string> command = {ORX_PROGRAM_PATH, "--port", "0"};
  if (!windowed) command.push_back("--no-window");
  return {.command = command, .cwd = dir, .env = std::move(env), .windowed = windowed, .on_line = {}};
}

TEST(AutorunProgram, StubStationEndsWithExit3BeforeTouchingACamera) {
  // Both modes must print the same lines and end with the same code; the streamed text names the
  // mode that failed.
  for (bool windowed : {false, true}) {
    station::test::ScratchDir dir;
    // The working folder has no configuration above it, so the station is the stub.
    const auto end = run_to_end(program_in(dir.path(), windowed, {"VELNOR_CORVEL_AUTORUN= 1\t"}));
    EXPECT_EQ(end.status, 3) << (windowed ? "window" : "no window");
    const std::vector<std::string> expected = {
        kStartLine,
        "[autorun] station source: stub (reason: [station_config] station configuration scripts/config.trovik.toml "
        "not found: please set VELNOR_STATION_CONFIG to point at it)",
        "[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, so "
        "exiting without opening a camera or moving the arm"};
    EXPECT_EQ(end.autorun_lines(), expected) << (windowed ? "window" : "no window");
  }
}

TEST(AutorunProgram, SimulatedStationWithoutSerialListsTheCameraAndEndsWithExit2) {
  for (bool windowed : {false, true}) {
    station::test::ScratchDir dir;
    const fs::path bus = dir.path() / "bus";
    fs::create_directories(bus / "station");
    station::test::ServoSimProcess arm(
        {"--name", "trovik-arm", "--state-file", (bus / "station/arm-state.toml").string()}, bus);
    // The test stops here if the simulated arm printed no first line, rather than running the
    // program against an arm that printed nothing.
    ASSERT_FALSE(arm.first_line().empty());
    // The bus file is named after the camera serial and points at the arm's state file relative to
    // the bus folder; that serial is the one the expected camera list shows.
    dir.write("bus/ORX0000000000000001.toml", "[target]\narm_state = \"station/arm-state.toml\"\n");

    const auto end =
        run_to_end(program_in(dir.path(), windowed,
                              {"VELNOR_CORVEL_AUTORUN=1", "VELNOR_STATION_CONFIG=" + std::string(ORX_SOURCE_DIR) +
                                                              "/scripts/config.trovik.toml"}));
    // Code 2: the camera was listed but VELNOR_CORVEL_AUTORUN_SERIAL is not in the environment, so
    // no camera is opened.
    EXPECT_EQ(end.status, 2) << (windowed ? "window" : "no window");
    const std::vector<std::string> expected = {
        kStartLine,
        "[autorun] station source: station",
        "[autorun] camera candidates (same enumeration path as the \"devices\" page, 1 total):",
        "[autorun]   1. serial=ORX0000000000000001  model=Dravolune Q218",
        "[autorun]      USB=a5e7:4301  backend=simulated  control transport=unavailable",
        "[autorun]      previewable: depth(stream 1)=yes left eye(stream 2)=yes right eye(stream 3)=yes "
        "pseudocolor(stream 4)=no",
        "[autorun] VELNOR_CORVEL_AUTORUN_SERIAL is not set: not guessing a serial number, exiting without opening "
        "any camera (exit code 2).",
        "[autorun] pick one from the list above and run again, e.g.:",
        "[autorun]   VELNOR_CORVEL_AUTORUN=1 VELNOR_CORVEL_AUTORUN_SERIAL=<serial from above> <this program>"};
    EXPECT_EQ(end.autorun_lines(), expected) << (windowed ? "window" : "no window");
  }
}

}  // namespace
}  // namespace orx::autorun::test
