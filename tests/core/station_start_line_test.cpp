// What the program says about the calibration station when it starts: without a station set up (no
// configuration named, no arm connected) one plain line on how to load one; a configured station that
// cannot start keeps its error line with the reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/fixtures/scratch_dir.h"
#include "support/program/child_process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = ORX_SOURCE_DIR;

const std::string kNoStation =
    "[station] no calibration station is loaded: scripts/run.sh --sim-station starts the simulated one; for an arm, "
    "connect it and set VELNOR_STATION_CONFIG to its configuration";

std::vector<std::string> station_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[station]", 0) == 0) out.push_back(line);
  return out;
}

// A USB serial port of the machine itself (ttyACM*, ttyUSB*) could be an arm: there a plain start tries it.
bool machine_has_serial_port() {
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/tty", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("ttyACM", 0) == 0 || name.rfind("ttyUSB", 0) == 0) return true;
  }
  return false;
}

TEST(StationStartLine, PlainStartsSayOnceThatNoStationIsLoaded) {
  if (machine_has_serial_port()) GTEST_SKIP() << "this machine has a USB serial port, which may be an arm";
  orx::test::ScratchDir dir("orx-station-line");
  // A fresh clone's folder, where the example configuration is found, and a folder without one.
  const fs::path clone = dir.path() / "clone";
  fs::create_directories(clone / "scripts");
  fs::copy_file(kSource / "scripts" / "config.trovik.toml", clone / "scripts" / "config.trovik.toml");
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::string example = (clone / "scripts" / "config.trovik.toml").string();
  const std::string missing = (dir.path() / "missing.toml").string();

  struct Case {
    const char* what;
    fs::path work_dir;
    std::vector<std::string> env;
    bool adapter;  // a USB serial adapter on the bus, so an arm may be there
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a fresh clone, no arm", clone, {}, false, {kNoStation}},
      {"no configuration anywhere", elsewhere, {}, false, {kNoStation}},
      {"a fresh clone with a serial adapter that is no arm",
       clone,
       {},
       true,
       {"[station] real station source unavailable: [arm_io] cannot open the arm serial port (configuration " +
        example + "): arm serial I/O failed: failed to open serial port /dev/null: \"/dev/null\" is not a terminal"}},
      {"a named configuration that is missing",
       elsewhere,
       {"VELNOR_STATION_CONFIG=" + missing},
       false,
       {"[station] real station source unavailable: [station_config] the station configuration pointed to by "
        "VELNOR_STATION_CONFIG does not exist: " +
        missing + " (point it at scripts/config.trovik.toml, or unset this environment variable)"}},
      {"a named configuration whose arm is not connected",
       elsewhere,
       {"VELNOR_STATION_CONFIG=" + example},
       false,
       {"[station] real station source unavailable: [station_config] configuration " + example +
        " does not specify a servo serial port, and this machine does not have exactly one usable candidate right "
        "now: connect the arm, or select a port in \"Servo device\" (the selection is applied directly)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The simulated bus, empty but for an adapter where the case has one (its terminal is no arm's).
    orx::test::ScratchDir bus("orx-station-line-bus");
    if (c.adapter) bus.write("adapter.serial.toml", "path = \"/dev/null\"\n");
    orx::test::ChildSpawn spawn;
    spawn.argv = {ORX_PROGRAM_PATH, "--no-window", "--port", "0"};
    spawn.cwd = c.work_dir;
    spawn.drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_"};
    spawn.env = c.env;
    spawn.env.push_back("ORX_SIM_DIR=" + bus.path().string());
    spawn.capture_stderr = true;
    orx::test::ChildProcess program(spawn);
    ASSERT_TRUE(program.started());
    // The station is set up before the program serves: once the URL is out, its line is written.
    const auto url = program.read_line();
    ASSERT_TRUE(url && url->find("http://127.0.0.1:") == 0) << url.value_or("(no line)");
    EXPECT_EQ(orx::test::exit_status(program.stop()), 0);
    const std::string errors = program.read_error();
    EXPECT_EQ(station_lines(errors), c.lines) << errors;
  }
}

}  // namespace
