// A whole unattended calibration and deployment as a test rig runs it: the program with the switch on,
// the simulated station (orx-servo-sim and the simulated camera whose chessboard follows the arm) and the
// loopback board (a real sshd on 127.0.0.1 behind ssh/scp shims, its USB link listed on the simulated
// bus), without a window and in one. Without a window the user records the live session meanwhile; the
// mode's exit finishes that recording.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "station/servo_sim_process.h"
#include "station/station_test_util.h"
#include "autorun/finished_program.h"
#include "support/program/launched_program.h"

namespace orx::autorun::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kSerial = "ORX0000000000000001";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int shell(const std::string& command) {
  return std::system(command.c_str());
}

// The loopback board: started for the test, stopped at its end.
class LoopbackBoard {
 public:
  explicit LoopbackBoard(fs::path dir) : dir_(std::move(dir)) {
    started_ = shell("bash '" ORX_SOURCE_DIR "/scripts/board-sim.sh' start '" + dir_.string() + "' >/dev/null") == 0;
  }
  ~LoopbackBoard() { shell("bash '" ORX_SOURCE_DIR "/scripts/board-sim.sh' stop '" + dir_.string() + "' >/dev/null"); }
  bool started() const { return started_; }
  fs::path data() const { return dir_ / "board/opt/dravolune-q218/current/data"; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  bool started_ = false;
};

// One whole unattended run. Without a window the program prints its URL, so the user records meanwhile
// over the bridge; in the window there is no printed URL, and the run goes on alone.
void unattended_run(bool windowed) {
  station::test::ScratchDir scratch;
  const fs::path root = scratch.path();
  const fs::path bus = root / "bus";
  fs::create_directories(bus / "station");
  fs::create_directories(root / "home");
  // The configuration sits in the scratch folder, so the run folders land beside it.
  fs::create_directories(root / "station");
  fs::copy_file(ORX_SOURCE_DIR "/tests/support/sim_station/sim_auto_station.toml", root / "station/station.toml");

  station::test::ServoSimProcess arm(
      {"--name", "trovik-arm", "--state-file", (bus / "station/arm-state.toml").string(), "--time-scale", "0.05"}, bus);
  ASSERT_FALSE(arm.first_line().empty());
  scratch.write("bus/" + kSerial + ".toml", "[target]\narm_state = \"station/arm-state.toml\"\n");

  // The camera's board link: a USB network interface whose device reports the camera's serial, on which
  // the host holds 127.0.0.2/24, so the board is at 127.0.0.1.
  LoopbackBoard board(root / "board");
  ASSERT_TRUE(board.started());
  scratch.write(
      "board/net/addr.json",
      R"([{"ifindex":7,"ifname":"usb0","parentbus":"usb","addr_info":[{"family":"inet","local":"127.0.0.2","prefixlen":24}]}])");
  scratch.write("board/net/link.json", R"([{"ifindex":7,"ifname":"usb0","driver":"cdc_ncm","parentbus":"usb"}])");
  fs::create_directories(bus / "class/net/usb0/device");
  scratch.write("bus/class/net/usb0/serial", kSerial + "\n");

  ProgramRun run;
  run.command = {ORX_PROGRAM_PATH, "--port", "0"};
  if (!windowed) run.command.push_back("--no-window");
  run.windowed = windowed;
  run.cwd = root;
  const char* path = std::getenv("PATH");
  run.env = {"VELNOR_CORVEL_AUTORUN=1",
             "VELNOR_CORVEL_AUTORUN_SERIAL=" + kSerial,
             "VELNOR_CORVEL_AUTORUN_TIMEOUT_S=900",
             "VELNOR_STATION_CONFIG=" + (root / "station/station.toml").string(),
             "ORX_SIM_DIR=" + bus.string(),
             "HOME=" + (root / "home").string(),
             "PATH=" + (board.dir() / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")};

  // Once the program serves and the mode's session is open, the user starts a recording of it (with each
  // new line of the program, until it is recording).
  const fs::path recording = root / "during-the-run.mcap";
  std::optional<orx::test::ProgramUrl> url;
  std::optional<std::string> session;
  json recording_reply = json::object();
  run.on_line = [&](const std::string& line) {
    std::smatch m;
    if (line.starts_with("http://"))
      if (auto printed = orx::test::parse_program_url(line)) url = printed;
    if (std::regex_search(line, m, std::regex(R"(^\[autorun\] strict frame-set session open: session=(\d+) )")))
      session = m[1].str();
    // Until the session's first frame set arrives the recording is refused; the user tries again.
    if (url && session && recording_reply.value("status", 0) != 200) {
      httplib::Client client("127.0.0.1", url->port);
      client.set_bearer_token_auth(url->token);
      const json args = {
          {"request", {{"sessionId", *session}, {"serial", kSerial}, {"destination", recording.string()}}}};
      auto res = client.Post("/ipc/start_recording", args.dump(), "application/json");
      recording_reply = res ? json{{"status", res->status}, {"body", res->body}} : json{{"status", 0}};
    }
  };

  const ProgramEnd end = run_to_end(run);
  std::string all;
  for (const auto& l : end.lines) all += l + "\n";
  ASSERT_EQ(end.status, 0) << all;

  // The mode's own milestones, in this order, then the summary as its last line.
  const auto lines = end.autorun_lines();
  const std::vector<std::string> milestones = {"[autorun] selected " + kSerial + ": primary=stream 1 ",
                                               "[autorun] strict frame-set session open: session=",
                                               "[autorun] sent \"start\": ",
                                               "[autorun] verdict for this run: ",
                                               "[autorun] sent \"deploy\": ",
                                               "[autorun] upload verdict: "};
  std::size_t at = 0;
  for (const auto& m : milestones) {
    while (at < lines.size() && lines[at].rfind(m, 0) != 0) ++at;
    ASSERT_LT(at, lines.size()) << "missing, or out of order: " << m << "\n" << all;
  }
  std::smatch summary;
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(
      std::regex_match(lines.back(), summary,
                       std::regex(R"(\[autorun\] summary: engine= \(\) run dir=(.+) package dir=(.+) upload=done)")))
      << all;
  const fs::path run_dir = summary[1].str();
  EXPECT_EQ(fs::path(summary[2].str()), run_dir / "calib");
  EXPECT_EQ(run_dir.parent_path(), root / "out/station");

  // The package the run made is the calibration the board now serves.
  ASSERT_TRUE(fs::exists(run_dir / "calib/stereo_calib.ini")) << all;
  EXPECT_EQ(read_all(board.data() / "stereo_calib.ini"), read_all(run_dir / "calib/stereo_calib.ini"));
  EXPECT_EQ(read_all(board.data() / "stereo_calib_left_mesh.bin"),
            read_all(run_dir / "calib/stereo_calib_left_mesh.bin"));

  // The user's recording was finished before the process ended: final name, MCAP magic at both ends.
  if (windowed) return;
  ASSERT_EQ(recording_reply.value("status", 0), 200) << recording_reply.dump();
  EXPECT_FALSE(fs::exists(recording.string() + ".part"));
  const std::string mcap = read_all(recording);
  const std::string magic = "\x89MCAP0\r\n";
  ASSERT_GT(mcap.size(), 2 * magic.size());
  EXPECT_EQ(mcap.substr(0, magic.size()), magic);
  EXPECT_EQ(mcap.substr(mcap.size() - magic.size()), magic);
}

TEST(AutorunStationRun, CalibratesDeploysAndExitsZeroWithoutAWindow) {
  unattended_run(false);
}

TEST(AutorunStationRun, CalibratesDeploysAndExitsZeroInTheWindow) {
  unattended_run(true);
}

}  // namespace
}  // namespace orx::autorun::test