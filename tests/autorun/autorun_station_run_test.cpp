// A whole unattended calibration and deployment as a test rig runs it: the program with the switch on,
// the simulated station (orx-servo-sim and the simulated camera whose chessboard follows the arm) and the
// loopback board (a real sshd on 127.0.0.1 behind ssh/scp shims, its USB link listed on the simulated
// bus), without a window and in one. Without a window the user records the live session meanwhile; the
// mode's exit finishes that recording.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "station/servo_sim_process.h"
#include "station/station_test_util.h"
#include "autorun/finished_program.h"
#include "support/fixtures/wait_until.h"
#include "support/program/child_process.h"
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

// The simulated station (arm fast-forwarded) with the loopback board on the camera's USB link.
class BoardStation {
 public:
  BoardStation() {
    fs::create_directories(bus() / "station");
    fs::create_directories(root() / "home");
    // The configuration sits in the scratch folder, so the run folders land beside it.
    fs::create_directories(root() / "station");
    fs::copy_file(ORX_SOURCE_DIR "/scripts/config.trovik.toml", root() / "station/station.toml");
    arm_.emplace(std::vector<std::string>{"--name", "trovik-arm", "--state-file",
                                          (bus() / "station/arm-state.toml").string(), "--time-scale", "0.05"},
                 bus());
    if (arm_->first_line().empty()) return;
    scratch_.write("bus/" + kSerial + ".toml", "[target]\narm_state = \"station/arm-state.toml\"\n");

    // The camera's board link: a USB network interface whose device reports the camera's serial, on which
    // the host holds 127.0.0.2/24, so the board is at 127.0.0.1.
    board_.emplace(root() / "board");
    if (!board_->started()) return;
    scratch_.write(
        "board/net/addr.json",
        R"([{"ifindex":7,"ifname":"usb0","parentbus":"usb","addr_info":[{"family":"inet","local":"127.0.0.2","prefixlen":24}]}])");
    scratch_.write("board/net/link.json", R"([{"ifindex":7,"ifname":"usb0","driver":"cdc_ncm","parentbus":"usb"}])");
    fs::create_directories(bus() / "class/net/usb0/device");
    scratch_.write("bus/class/net/usb0/serial", kSerial + "\n");
    started_ = true;
  }

  bool started() const { return started_; }
  fs::path root() const { return scratch_.path(); }
  fs::path bus() const { return scratch_.path() / "bus"; }
  const LoopbackBoard& board() const { return *board_; }

  // The program with the switch on, on this station and board.
  ProgramRun program(bool windowed) const {
    ProgramRun run;
    run.command = {ORX_PROGRAM_PATH, "--port", "0"};
    if (!windowed) run.command.push_back("--no-window");
    run.windowed = windowed;
    run.cwd = root();
    const char* path = std::getenv("PATH");
    run.env = {"VELNOR_CORVEL_AUTORUN=1",
               "VELNOR_CORVEL_AUTORUN_SERIAL=" + kSerial,
               "VELNOR_CORVEL_AUTORUN_TIMEOUT_S=900",
               "VELNOR_STATION_CONFIG=" + (root() / "station/station.toml").string(),
               "ORX_SIM_DIR=" + bus().string(),
               "HOME=" + (root() / "home").string(),
               "PATH=" + (board_->dir() / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")};
    return run;
  }

 private:
  station::test::ScratchDir scratch_;
  std::optional<station::test::ServoSimProcess> arm_;
  std::optional<LoopbackBoard> board_;
  bool started_ = false;
};

// One whole unattended run. Without a window the program prints its URL, so the user records meanwhile
// over the bridge; in the window there is no printed URL, and the run goes on alone.
void unattended_run(bool windowed) {
  BoardStation station;
  ASSERT_TRUE(station.started());
  const fs::path root = station.root();
  const LoopbackBoard& board = station.board();
  ProgramRun run = station.program(windowed);

  // Once the run's verdict is in, the user starts a recording of the mode's session (with each new line of
  // the program, until it is recording), so that it is still running when the deployment ends the mode.
  // Started any earlier it would record the whole run: gigabytes beside the rest of the suite on one disk.
  const fs::path recording = root / "during-the-run.mcap";
  std::optional<orx::test::ProgramUrl> url;
  std::optional<std::string> session;
  json recording_reply = json::object();
  bool verdict_seen = false;
  run.on_line = [&](const std::string& line) {
    std::smatch m;
    if (line.starts_with("http://"))
      if (auto printed = orx::test::parse_program_url(line)) url = printed;
    if (std::regex_search(line, m, std::regex(R"(^\[autorun\] strict frame-set session open: session=(\d+) )")))
      session = m[1].str();
    if (line.starts_with("[autorun] verdict for this run: ")) verdict_seen = true;
    // Until the session's first frame set arrives the recording is refused; the user tries again.
    if (url && session && verdict_seen && recording_reply.value("status", 0) != 200) {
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
  ASSERT_TRUE(std::regex_match(lines.back(), summary,
                               std::regex(R"(\[autorun\] summary: run dir=(.+) package dir=(.+) upload=done)")))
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
  // The whole run's recording runs to gigabytes: its two ends are read, not the whole file. The
  // console says why a recording could not be finished.
  EXPECT_FALSE(fs::exists(recording.string() + ".part")) << all;
  const std::string magic = "\x89MCAP0\r\n";
  std::error_code ec;
  const auto size = fs::file_size(recording, ec);
  ASSERT_FALSE(ec) << ec.message() << "\n" << all;
  ASSERT_GT(size, 2 * magic.size());
  std::ifstream in(recording, std::ios::binary);
  std::string head(magic.size(), '\0'), tail(magic.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  in.seekg(static_cast<std::streamoff>(size - tail.size()));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  ASSERT_TRUE(in.good());
  EXPECT_EQ(head, magic);
  EXPECT_EQ(tail, magic);
}

TEST(AutorunStationRun, CalibratesDeploysAndExitsZeroWithoutAWindow) {
  unattended_run(false);
}

TEST(AutorunStationRun, CalibratesDeploysAndExitsZeroInTheWindow) {
  unattended_run(true);
}

// A stop signal while the upload runs does not cut it short: the mode waits for its verdict (the board
// holds one of its commands until the signal has been taken), which then decides the exit code, and the
// board ends with the new calibration and no staging folder.
TEST(AutorunStationRun, AStopSignalDuringTheUploadWaitsForItsVerdict) {
  BoardStation station;
  ASSERT_TRUE(station.started());
  const fs::path faults = station.board().dir() / "faults";
  const fs::path held = station.board().dir() / "state/held";
  orx::test::write_file(faults / "hold-before", "sha256sum");

  const ProgramRun run = station.program(false);
  orx::test::ChildSpawn spawn;
  spawn.argv = run.command;
  spawn.cwd = run.cwd;
  spawn.drop_env = {"VELNOR_", "ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_"};
  spawn.env = run.env;
  orx::test::ChildProcess child(spawn);
  ASSERT_TRUE(child.started());
  std::vector<std::string> lines;
  bool signalled = false;
  while (auto line = child.read_line()) {
    lines.push_back(*line);
    if (!signalled && line->starts_with("[autorun] sent \"deploy\": ")) {
      // The upload has copied its files and waits on the board: the signal comes now.
      ASSERT_TRUE(
          orx::test::wait_until([&] { return fs::exists(held); }, orx::test::PollEvery{std::chrono::milliseconds(20)}));
      ::kill(child.pid(), SIGTERM);
      signalled = true;
    }
    if (line->starts_with("[autorun] the program was told to stop while the upload runs: "))
      fs::remove(faults / "hold-before");
  }
  fs::remove(faults / "hold-before");
  const int status = orx::test::exit_status(child.stop(0));
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  ASSERT_TRUE(signalled) << all;
  EXPECT_EQ(status, 0) << all;
  ASSERT_FALSE(lines.empty());
  std::smatch summary;
  ASSERT_TRUE(std::regex_match(lines.back(), summary,
                               std::regex(R"(\[autorun\] summary: run dir=(.+) package dir=(.+) upload=done)")))
      << all;
  const fs::path package = summary[2].str();
  EXPECT_EQ(read_all(station.board().data() / "stereo_calib.ini"), read_all(package / "stereo_calib.ini"));
  for (const auto& entry : fs::directory_iterator(station.board().data()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".deploy-")) << "staging left: " << entry.path();
}

}  // namespace
}  // namespace orx::autorun::test