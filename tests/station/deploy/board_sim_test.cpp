// The deployment and the board calibration commands against the loopback board of scripts/board-sim.sh: a
// real sshd on 127.0.0.1 reached by the real ssh and scp clients through shims that refuse every other
// destination. A fault at every step must leave the board on one whole calibration, old or new, never a mix
// (after a failure past the swap, the rollback the error names brings the old one back).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "device_management/board_calibration.h"
#include "device_management/board_calibration_commands.h"
#include "core/command_table.h"
#include "station/deploy/deploy_fixtures.h"
#include "board/board_discovery.h"
#include "station/deploy/deploy_transport.h"
#include "station/ipc/deploy_adapter.h"
#include "station/ipc/station_shutdown.h"
#include "support/fixtures/wait_until.h"

namespace orx::station::deploy {
namespace {

namespace fs = std::filesystem;
using test::FixedVideoNodes;
using test::read_file;
using test::ScratchDir;
using test::write_file;

const std::vector<std::string>& names() {
  return delivery_files();
}

class Board {
 public:
  Board() {
    auto out = run_command({"bash", ORX_BOARD_SIM, "start", dir_.path().string()}, 180, "board-sim");
    if (out.status != 0) throw std::runtime_error("board-sim did not start: " + out.stderr_text + out.stdout_text);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ((dir_.path() / "shims").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~Board() { run_command({"bash", ORX_BOARD_SIM, "stop", dir_.path().string()}, 60, "board-sim"); }

  const fs::path& dir() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "board"; }
  fs::path data() const { return root() / "opt/dravolune-q218/current/data"; }

  void fault(const std::string& name, const std::string& value = "") {
    write_file(dir() / "faults" / name, value + "\n");
  }
  void clear_faults() {
    fs::remove_all(dir() / "faults");
    fs::create_directories(dir() / "faults");
    fs::remove_all(dir() / "state");
    fs::create_directories(dir() / "state");
  }
  void sim(const std::string& verb) {
    auto out = run_command({"bash", ORX_BOARD_SIM, verb, dir().string()}, 60, "board-sim");
    ASSERT_EQ(out.status, 0) << out.stderr_text;
  }
  // Runs a board program as the board would (for setting the stage, not through ssh).
  CommandOutput run_on_board(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"env", "BOARD=" + root().string(), "DIR=" + dir().string(),
                                     (root() / "bin" / argv[0]).string()};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return run_command(full, 60, "board");
  }
  void board(const std::vector<std::string>& argv) {
    auto out = run_on_board(argv);
    ASSERT_EQ(out.status, 0) << out.stderr_text;
  }
  // Every restart asked for over ssh has been carried out (they run detached from their sessions).
  bool restarts_done() const { return fs::is_empty(dir() / "jobs"); }
  // Names in the data folder that begin with `prefix` (staging folders, temporary restore copies).
  std::vector<std::string> leftovers(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(data()))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
    return found;
  }
  // The backup folders the board holds.
  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root() / "root"))
      if (e.path().filename().string().starts_with("calib-backup-")) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string app_pid() const { return std::string(trim(read_file(root() / "run/app.pid"))); }
  // The ssh and scp clients (and their shims) of this computer that talk to this board, as "pid: command".
  std::vector<std::string> clients() const {
    std::vector<std::string> found;
    const std::string config = (dir() / "ssh/config").string(), shims = (dir() / "shims/").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = read_file(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(config) != std::string::npos || cmdline.rfind("/bin/bash " + shims, 0) == 0)
        found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
  }
  std::string loaded() const { return read_file(root() / "run/loaded"); }
  // The board's side of the ssh sessions still going, held ones included, as "pid: command".
  std::vector<std::string> sessions() const {
    std::vector<std::string> found;
    const std::string shell = (root() / "board-shell").string();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string cmdline = read_file(e.path() / "cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(shell) != std::string::npos) found.push_back(e.path().filename().string() + ": " + cmdline);
    }
    return found;
  }
  // Lets a held command go on, and waits until the board has done with it.
  void release_hold() {
    fs::remove(dir() / "faults" / "hold-before");
    EXPECT_TRUE(orx::test::wait_until([&] { return sessions().empty() && restarts_done(); },
                                      orx::test::PollEvery{std::chrono::milliseconds(20)}))
        << "the board never finished a released command";
  }

  // Every recorded ssh/scp/ip/nmcli call, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir() / "calls")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (const auto& f : files) {
      std::string raw = read_file(f);
      std::vector<std::string> argv;
      size_t start = 0;
      for (size_t i = 0; i < raw.size(); ++i)
        if (raw[i] == '\0') argv.push_back(raw.substr(start, i - start)), start = i + 1;
      out.push_back(argv);
    }
    return out;
  }
  void clear_calls() {
    fs::remove_all(dir() / "calls");
    fs::create_directories(dir() / "calls");
  }

 private:
  ScratchDir dir_;
};

// Which whole calibration the board's data folder holds: the tag of the package all four files came from,
// or "mixed".
std::string board_calibration(const fs::path& data, const std::map<std::string, fs::path>& packages) {
  for (const auto& [tag, dir] : packages) {
    bool all = true;
    for (const auto& n : names()) all = all && read_file(data / n) == read_file(dir / n) && fs::exists(data / n);
    if (all) return tag;
  }
  return "mixed";
}

// The transport's clock here: time passes only when the transport sleeps, and a sleep first lets the board
// carry out the restarts asked of it (they run detached from the upload). A confirmation window then
// closes on what the board did, not on how soon a busy machine got round to doing it.
class BoardPacedClock final : public Clock {
 public:
  explicit BoardPacedClock(const Board& board) : board_(board) {}
  Instant now() const override { return time_.now(); }
  void sleep(double seconds) const override {
    EXPECT_TRUE(orx::test::wait_until([&] { return board_.restarts_done(); },
                                      orx::test::PollEvery{std::chrono::milliseconds(20)}))
        << "a restart asked of the board never ended";
    time_.sleep(seconds);
  }

 private:
  const Board& board_;
  test::FakeClock time_;
};

class BoardDeploy : public ::testing::Test {
 public:
  ScratchDir work;
  std::unique_ptr<Board> board;
  fs::path old_pkg = work.path() / "old";
  fs::path new_pkg = work.path() / "runs" / "20250101-120000" / "calib";
  std::map<std::string, fs::path> packages;
  int stamps = 0;

  void SetUp() override {
    test::write_valid_package(old_pkg, "old");
    test::write_valid_package(new_pkg, "new");
    packages = {{"old", old_pkg}, {"new", new_pkg}};
    board = std::make_unique<Board>();
    for (const auto& n : names()) fs::copy_file(old_pkg / n, board->data() / n);
    board->board({"systemctl", "restart", "stereo-pipeline.service"});
    board->clear_calls();
  }

  std::string state() const { return board_calibration(board->data(), packages); }

  DeployTransport transport(double confirm_timeout = 60, std::string stamp = {},
                            std::shared_ptr<FollowedWork> work = nullptr) {
    DeploySettings s;
    s.stamp_override = stamp.empty() ? fmt::format("20250101-12000{}", stamps++) : stamp;
    s.confirm_timeout_s = confirm_timeout;
    s.confirm_poll_s = 0.5;
    s.host_kind = HostKind::windows;  // an explicit board host is always given here
    DeployRunners r = system_runners(std::move(work));
    r.clock = std::make_shared<BoardPacedClock>(*board);
    r.video_nodes = std::make_shared<FixedVideoNodes>(std::vector<std::string>{"/dev/video0"});
    return DeployTransport(s, r);
  }

  DeployRequest request() const { return {"127.0.0.1", "", false, ""}; }

  // The operator's answer to a failure past the swap: the deploy command its hint names.
  void roll_back_as_hinted(const DeployError& e) {
    ASSERT_TRUE(e.touched());
    const std::string marker = "\"restore_backup\":\"";
    auto at = e.detail.rfind(marker);
    ASSERT_NE(at, std::string::npos) << e.detail;
    std::string backup = e.detail.substr(at + marker.size());
    backup = backup.substr(0, backup.find('"'));
    EXPECT_EQ(backup, e.backup_dir);
    EXPECT_NE(e.detail.find("\"board_host\":\"root@127.0.0.1\"}}"), std::string::npos);
    board->clear_faults();
    DeployRequest r = request();
    r.board_host = "root@127.0.0.1";
    r.restore_backup = backup;
    auto result = transport().upload(new_pkg, r);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->summary,
              "rolled back to the backup and loaded: root@127.0.0.1 is running the calibration "
              "parameters from " +
                  backup);
    EXPECT_EQ(state(), "old");
  }
};

TEST_F(BoardDeploy, UploadSwapsRestartsAndConfirms) {
  const std::string pid_before = board->app_pid();
  auto r = transport().upload(new_pkg, request());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "uploaded to the board and loaded: root@127.0.0.1 is running the new calibration parameters");
  EXPECT_EQ(state(), "new");
  EXPECT_NE(board->app_pid(), pid_before);
  // The restarted application read the new files.
  for (const auto& n : names())
    EXPECT_NE(board->loaded().find(*local_sha256(new_pkg / n).text), std::string::npos) << n;
  // The old calibration sits in the backup, the staging folder is gone.
  const fs::path backup = board->root() / "root/calib-backup-20250101-120000";
  EXPECT_EQ(board_calibration(backup, packages), "old");
  EXPECT_FALSE(fs::exists(board->data() / ".deploy-20250101-120000"));
  EXPECT_NE(r->detail.find("pid set before the swap: " + pid_before + "\n"), std::string::npos) << r->detail;

  // The exact argument vectors the program handed to ssh and scp.
  const auto calls = board->calls();
  ASSERT_GE(calls.size(), 10u);
  const std::vector<std::string> ssh_head = {"ssh",           "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--",
                                             "root@127.0.0.1"};
  EXPECT_EQ(calls[0], [&] {
    auto v = ssh_head;
    v.push_back(pid_set_command());
    return v;
  }());
  EXPECT_EQ(calls[1], [&] {
    auto v = ssh_head;
    v.push_back(
        "printf '\\n' || exit 1; mkdir -p /opt/dravolune-q218/current/data "
        "/opt/dravolune-q218/current/data/.deploy-20250101-120000");
    return v;
  }());
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(calls[2 + i], (std::vector<std::string>{"scp", "-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5",
                                                      "--", (new_pkg / names()[i]).string(),
                                                      "root@127.0.0.1:/opt/dravolune-q218/current/data/"
                                                      ".deploy-20250101-120000/" +
                                                          names()[i]}));
  EXPECT_EQ(calls[9], [&] {
    auto v = ssh_head;
    v.push_back(
        "printf '\\n' || exit 1; nohup sh -c 'systemctl restart stereo-pipeline.service' "
        ">/tmp/station_capture_mode.log 2>&1 &");
    return v;
  }());
  for (const auto& c : calls)
    for (const auto& a : c) EXPECT_EQ(a.find("StrictHostKeyChecking"), std::string::npos);
}

// One case per step, each its own test so they run side by side.
struct BeforeSwapCase {
  const char* id;
  std::function<void(Board&)> arrange;
  std::string code, message_start;
};

const std::vector<BeforeSwapCase>& before_swap_cases() {
  static const std::vector<BeforeSwapCase> cases = {
      {"copy", [](Board& b) { b.fault("copy-fail-at", "3"); }, "deploy_upload_failed",
       "upload failed: stereo_calib_right_mesh.bin was not transferred (returned 255: "},
      {"digest", [](Board& b) { b.fault("checksum-corrupt", "stereo_calib_left_mesh.bin"); }, "deploy_stage_mismatch",
       "upload verification failed: stereo_calib_left_mesh.bin has different contents after transfer"},
      {"digest_tool", [](Board& b) { b.fault("checksum-fails"); }, "deploy_upload_failed",
       "upload verification failed: the checksums of the staged files cannot be read on the board"},
      // The second file's backup copy fails: the whole backup fails, and nothing is swapped.
      {"backup", [](Board& b) { b.fault("cp-fail-at", "2"); }, "deploy_backup_failed",
       "backup failed: the old calibration was not backed up (returned 1: cp: simulated failure (fault cp-fail-at))"},
      {"connection_drop", [](Board& b) { b.fault("drop-before", "sha256sum"); }, "deploy_upload_failed",
       "upload verification failed: the checksums of the staged files cannot be read on the board"},
  };
  return cases;
}

class FaultBeforeTheSwap : public BoardDeploy, public ::testing::WithParamInterface<size_t> {};

TEST_P(FaultBeforeTheSwap, LeavesTheOldCalibration) {
  const auto& c = before_swap_cases()[GetParam()];
  c.arrange(*board);
  const std::string pid = board->app_pid();
  auto r = transport().upload(new_pkg, request());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().touched());
  EXPECT_EQ(r.error().code, c.code);
  EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("the files on the board were not touched"), std::string::npos);
  EXPECT_EQ(state(), "old");
  EXPECT_EQ(board->app_pid(), pid);
  // Nor is a staging folder left behind.
  EXPECT_EQ(board->leftovers(".deploy-"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultBeforeTheSwap, ::testing::Range<size_t>(0, before_swap_cases().size()),
                         [](const auto& info) { return std::string(before_swap_cases()[info.param].id); });

struct AfterSwapCase {
  const char* id;
  std::function<void(Board&)> arrange;
  double confirm_timeout;
  std::string message_start, reason;
};

const std::vector<AfterSwapCase>& after_swap_cases() {
  static const std::vector<AfterSwapCase> cases = {
      {"swap", [](Board& b) { b.fault("mv-fail-at", "3"); }, 60,
       "swap failed: some files have already been swapped (returned 1: mv: simulated failure (fault mv-fail-at))", ""},
      {"connection_drop_in_the_swap", [](Board& b) { b.fault("drop-after", "mv -f"); }, 60,
       "swap failed: some files have already been swapped (returned 255", ""},
      {"restart", [](Board& b) { b.fault("restart-fails"); }, 1,
       "uploaded and swapped, but the app on root@127.0.0.1 did not start within 1s", "could not query the unit state"},
      {"app_crashes", [](Board& b) { b.fault("app-crashes"); }, 1,
       "uploaded and swapped, but the app on root@127.0.0.1 did not start within 1s", "could not query the unit state"},
      {"confirmation", [](Board& b) { b.fault("restart-noop"); }, 1,
       "uploaded and swapped, but the app on root@127.0.0.1 did not start within 1s", "the pid set did not change"},
      {"connection_drop_at_the_restart", [](Board& b) { b.fault("drop-before", "nohup"); }, 60,
       "the files were swapped, but the reload command returned 255", ""},
  };
  return cases;
}

class FaultAfterTheSwap : public BoardDeploy, public ::testing::WithParamInterface<size_t> {};

TEST_P(FaultAfterTheSwap, IsRolledBackAsTheErrorSays) {
  const auto& c = after_swap_cases()[GetParam()];
  c.arrange(*board);
  auto r = transport(c.confirm_timeout).upload(new_pkg, request());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().touched());
  EXPECT_EQ(r.error().station_code(), "deploy_failed_after_swap");
  EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
  if (!c.reason.empty()) {
    EXPECT_NE(r.error().detail.find(c.reason), std::string::npos) << r.error().detail;
  }
  const std::string now = state();
  EXPECT_TRUE(now == "new" || now == "mixed") << now;
  roll_back_as_hinted(r.error());
  // The application runs again, on the old files.
  for (const auto& n : names())
    EXPECT_NE(board->loaded().find(*local_sha256(old_pkg / n).text), std::string::npos) << n;
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultAfterTheSwap, ::testing::Range<size_t>(0, after_swap_cases().size()),
                         [](const auto& info) { return std::string(after_swap_cases()[info.param].id); });

// An application that has ended but was not reaped yet (its parent is gone and whoever inherited it has
// not got round to reaping) has stopped. A board that still called it running would make a restart that
// killed it and then failed look, for a moment, like one that was never carried out.
// Runs the upload on the owner's thread as the station's deploy does: its verdict from the transport's
// answer, the answer kept in `result` for the test to read once the thread is joined.
bool start_owned(board::BoardUpload& owner, std::optional<board::Result<DeployOutcome>>& result,
                 const DeployTransport& t, const fs::path& package, const DeployRequest& r) {
  const auto number =
      owner.begin(board::UploadUser::station_deploy,
                  r.restore_backup.empty() ? board::UploadTask::upload : board::UploadTask::restore,
                  DeployTransport::ssh_target_for(r.board_host), "Uploading calibration to the board...");
  if (!number) return false;
  owner.start(*number, [&result, &t, package, r] {
    result = t.upload(package, r);
    board::UploadEnding ending;
    ending.verdict = *result                  ? board::UploadVerdict::done
                     : (*result).error().open ? board::UploadVerdict::unknown
                                              : board::UploadVerdict::failed;
    ending.line = *result ? (*result)->summary : (*result).error().message;
    return ending;
  });
  return true;
}

// The program's way out with an upload still on the board: its ssh is ended (it would outlive the program
// in its own process group) and the staging folder it made is removed, so nothing of it is left behind.
TEST_F(BoardDeploy, AnUploadEndedOnTheWayOutLeavesNoCommandAndNoStagingFolder) {
  auto work = std::make_shared<FollowedWork>();
  const DeployTransport t = transport(60, "20250101-120000", work);
  std::optional<board::Result<DeployOutcome>> result;  // the thread's, read once it is joined
  // Declared last, so that a failed check still ends and joins the upload before what it uses goes.
  auto owner = std::make_shared<board::BoardUpload>(work);
  board->fault("hold-before", "sha256sum");
  ASSERT_TRUE(start_owned(*owner, result, t, new_pkg, request()));
  ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board->dir() / "state" / "held"); }));
  EXPECT_EQ(board->leftovers(".deploy-"), std::vector<std::string>{".deploy-20250101-120000"});

  const board::BoardUpload::Ending ending = owner->end(std::chrono::seconds(60));
  EXPECT_TRUE(ending.ended);
  EXPECT_EQ(ending.ended_commands, 1u);
  ASSERT_EQ(ending.removed.size(), 1u);
  EXPECT_EQ(ending.removed[0].target, "root@127.0.0.1");
  EXPECT_EQ(ending.removed[0].folder, "/opt/dravolune-q218/current/data/.deploy-20250101-120000");
  EXPECT_TRUE(ending.left.empty());
  EXPECT_TRUE(board->leftovers(".deploy-").empty());

  // The upload itself ended at once, with the board's calibration untouched.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_FALSE(result->error().touched());
  EXPECT_EQ(state(), "old");
  board->clear_faults();
}

// A snapshot that shows an upload going, for the wind-down; nothing else of a station.
class UploadingSource final : public source::StationSource {
 public:
  std::shared_ptr<live_camera::StationCamera> camera() override { return nullptr; }
  source::StationSnapshot snapshot() override {
    source::StationSnapshot s;
    s.deploy_state = source::DeployState::deploying;
    s.deploy_line = "Uploading calibration to the board...";
    return s;
  }
  source::StationResult command(const source::StationRequest&) override {
    ADD_FAILURE() << "the wind-down sent a station command with no run going";
    return base::fail(station::StationCommandError::make("unexpected", "unexpected"));
  }
  base::Result<live_camera::PaneImage, station::StationCommandError> frame(live_camera::Pane) override {
    return base::fail(station::StationCommandError::make("no_frame", "none"));
  }
  source::StationCapability capability() override { return {}; }
  base::Result<std::string, station::StationCommandError> probe_arm() override { return std::string(); }
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }
};

// The program's wind-down with an upload held on the board just before its copies and no verdict in time:
// the upload's owner (the same one the unattended mode ends it through) ends its ssh, joins its thread
// and removes its staging folder, and says so in the upload's own words. No ssh or scp of it is left
// running, nothing is left on the board unnamed, and the board keeps its calibration.
TEST_F(BoardDeploy, TheWindDownEndsAHeldUploadThroughItsOwner) {
  auto work = std::make_shared<FollowedWork>();
  const DeployTransport t = transport(60, "20250101-160000", work);
  std::optional<board::Result<DeployOutcome>> result;  // the thread's, read once it is joined
  // Declared last, so that a failed check still ends and joins the upload before what it uses goes.
  auto owner = std::make_shared<board::BoardUpload>(work);
  board->fault("hold-before", "sha256sum");
  ASSERT_TRUE(start_owned(*owner, result, t, new_pkg, request()));
  ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board->dir() / "state" / "held"); }));
  EXPECT_FALSE(board->clients().empty());

  ipc::StationShutdownBounds bounds;
  bounds.upload_verdict = std::chrono::milliseconds(10);
  bounds.upload_end = std::chrono::seconds(60);
  std::vector<std::string> said;
  const ipc::StationWindDown did = ipc::wind_down_station(
      std::make_shared<UploadingSource>(), [&](const std::string& line) { said.push_back(line); }, bounds, owner.get());
  EXPECT_EQ(did.upload.outcome, board::UploadWindDown::Outcome::unknown);
  // Unsettled, but not still going: its thread has ended, so the normal tear-down may run.
  EXPECT_EQ(ipc::shutdown_outcome(did), core::ShutdownOutcome::unsettled);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(said,
            (std::vector<std::string>{
                "[station] the station's deploy upload to root@127.0.0.1 is running: waiting up to 0.01s for its "
                "verdict before exiting",
                "[station] the station's deploy upload to root@127.0.0.1 was still running at exit (\"Uploading "
                "calibration to the board...\"): its outcome on the board is unknown, check the board before "
                "uploading again",
                "[station] ended the upload's ssh/scp commands still running on this computer (1)",
                "[station] removed the upload's staging folder "
                "/opt/dravolune-q218/current/data/.deploy-20250101-160000 from the board (root@127.0.0.1)",
                "[station] the station's deploy upload to root@127.0.0.1 ended (failed): " + result->error().message}));
  EXPECT_FALSE(owner->busy());
  EXPECT_EQ(board->clients(), std::vector<std::string>{});
  EXPECT_TRUE(board->leftovers(".deploy-").empty());
  EXPECT_EQ(state(), "old");
  board->clear_faults();
}

// A command the board holds back until after its ssh connection has ended (the program's way out ended it)
// must not run when the board gets round to it: it would make a staging folder no one names, restart the
// application after the upload had said it did not, or copy a backup over the data after the outcome was
// reported unknown. The upload's own error says that the step may still take effect.
struct HeldStepCase {
  const char* id;
  std::string hold;  // a text of the command the board holds
  bool rollback;
  std::string message_part;
};

const std::vector<HeldStepCase>& held_step_cases() {
  static const std::vector<HeldStepCase> cases = {
      {"staging_folder", "mkdir -p", false,
       "and it may still take effect on the board: the staging folder "
       "/opt/dravolune-q218/current/data/.deploy-20250101-170000 may appear there (remove it if it "
       "does); the files on the board were not touched"},
      {"restart", "nohup", false, "; the restart may still take effect on the board"},
      {"restore", ".restore", true,
       "rollback failed: the copy back did not finish, and it may still take effect on the board ("},
  };
  return cases;
}

class AStepHeldPastItsConnection : public BoardDeploy, public ::testing::WithParamInterface<size_t> {};

TEST_P(AStepHeldPastItsConnection, NeverRunsAfterIt) {
  const auto& c = held_step_cases()[GetParam()];
  DeployRequest r = request();
  if (c.rollback) {
    const fs::path backup = board->root() / "root/calib-backup-held";
    fs::create_directories(backup);
    for (const auto& n : names()) fs::copy_file(new_pkg / n, backup / n);
    r.restore_backup = "calib-backup-held";
  }
  auto work = std::make_shared<FollowedWork>();
  const DeployTransport t = transport(60, "20250101-170000", work);
  std::optional<board::Result<DeployOutcome>> result;  // the thread's, read once it is joined
  auto owner = std::make_shared<board::BoardUpload>(work);
  const std::string pid = board->app_pid();
  board->fault("hold-before", c.hold);
  ASSERT_TRUE(start_owned(*owner, result, t, new_pkg, r));
  ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board->dir() / "state" / "held"); }));
  const std::string held_state = state();

  const board::BoardUpload::Ending ending = owner->end(std::chrono::seconds(60));
  EXPECT_TRUE(ending.ended);
  EXPECT_TRUE(ending.left.empty());
  EXPECT_EQ(board->clients(), std::vector<std::string>{});
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_NE(result->error().message.find(c.message_part), std::string::npos) << result->error().message;

  board->release_hold();
  EXPECT_EQ(board->app_pid(), pid) << "the application was restarted after the upload had ended";
  EXPECT_EQ(state(), held_state);
  EXPECT_EQ(board->leftovers(".deploy-"), std::vector<std::string>{});
  EXPECT_EQ(board->leftovers(".stereo"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, AStepHeldPastItsConnection, ::testing::Range<size_t>(0, held_step_cases().size()),
                         [](const auto& info) { return std::string(held_step_cases()[info.param].id); });

// A board's first upload: its data folder holds no calibration, so there is nothing to back up. The upload
// says so, keeps no empty backup folder that a restore could be pointed at, and a failure past the swap
// offers no rollback to one.
TEST_F(BoardDeploy, AFirstUploadHasNothingToBackUpAndOffersNoRollback) {
  struct Case {
    const char* name;
    std::optional<std::string> fault;
  };
  for (const Case& c : {Case{"confirmed", std::nullopt}, Case{"the application does not come back", "app-crashes"}}) {
    SCOPED_TRACE(c.name);
    board->clear_faults();
    for (const auto& n : names()) fs::remove(board->data() / n);
    if (c.fault) board->fault(*c.fault);
    auto r = transport(5).upload(new_pkg, request());
    EXPECT_EQ(board->backups(), std::vector<std::string>{});
    const std::string detail = r ? r->detail : r.error().detail;
    EXPECT_EQ(detail.find("calib-backup-"), std::string::npos) << detail;
    if (!c.fault) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_NE(detail.find("\nbackup: nothing to back up (the board had no calibration files before this upload)\n"),
                std::string::npos)
          << detail;
      EXPECT_EQ(state(), "new");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().touched());
      EXPECT_EQ(r.error().backup_dir, "");
      EXPECT_TRUE(
          detail.ends_with("\nno rollback: the board had no calibration files before this upload, so nothing "
                           "was backed up and there is no backup to restore"))
          << detail;
    }
  }
}

// A backup named as the backup list and the deploy log show it, by its folder name alone, is restored as
// its full path would be; a name that is no backup's, or that tries to be a path, is refused untouched.
TEST_F(BoardDeploy, ARestoreTakesTheBackupsFolderNameAlone) {
  auto uploaded = transport(60, "20250101-150000").upload(new_pkg, request());
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  ASSERT_EQ(state(), "new");
  DeployRequest r = request();
  for (const char* bad : {"backup-7", "calib-backup-", "calib-backup-..", "calib-backup-x;reboot", "calib-backup-a b",
                          "../root/calib-backup-20250101-150000", "calib-backup-20250101-150000/.."}) {
    SCOPED_TRACE(bad);
    r.restore_backup = bad;
    auto refused = transport().upload(new_pkg, r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "deploy_restore_invalid");
    EXPECT_FALSE(refused.error().touched());
  }
  EXPECT_EQ(state(), "new");

  // A well-formed name of a backup the board does not have is refused as such, not as one missing files.
  r.restore_backup = "calib-backup-20991231-235959";
  auto missing = transport().upload(new_pkg, r);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().touched());
  EXPECT_EQ(missing.error().code, "deploy_restore_invalid");
  EXPECT_EQ(
      missing.error().message,
      "refusing rollback: the board has no backup /root/calib-backup-20991231-235959; the files on the board were "
      "not touched");
  EXPECT_EQ(state(), "new");

  r.restore_backup = " calib-backup-20250101-150000 ";
  auto restored = transport().upload(new_pkg, r);
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(restored->summary,
            "rolled back to the backup and loaded: root@127.0.0.1 is running the calibration parameters from "
            "/root/calib-backup-20250101-150000");
  EXPECT_EQ(state(), "old");
}

TEST_F(BoardDeploy, AnEndedApplicationNotYetReapedIsNotRunning) {
  board->board({"systemctl", "stop", "stereo-pipeline.service"});
  // A child of this test that has ended and is left unreaped stands for it.
  pid_t ended = -1;
  char* const argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(::posix_spawnp(&ended, "true", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
  write_file(board->root() / "run/app.pid", std::to_string(ended) + "\n");
  write_file(board->root() / "run/unit", "active\n");

  auto unit = board->run_on_board({"systemctl", "is-active", "stereo-pipeline.service"});
  EXPECT_EQ(unit.status, 3);
  EXPECT_EQ(unit.stdout_text, "failed\n");
  auto pids = board->run_on_board({"pgrep", "-f", "[v]orn_stereo_depth_live"});
  EXPECT_EQ(pids.status, 1);
  EXPECT_EQ(pids.stdout_text, "");
  // A restart starts the application anew rather than waiting on the one that has ended.
  board->board({"systemctl", "restart", "stereo-pipeline.service"});
  EXPECT_NE(board->app_pid(), std::to_string(ended));
  ::waitpid(ended, nullptr, 0);
}

TEST_F(BoardDeploy, ABoardThatIsGoneIsNeverTouched) {
  board->sim("drop");
  auto r = transport().upload(new_pkg, request());
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().touched());
  // ssh's own words say why, in the line the station shows.
  EXPECT_EQ(r.error().message.rfind("upload failed: the board's process set cannot be read (returned 255: ssh: connect "
                                    "to host 127.0.0.1 port ",
                                    0),
            0u)
      << r.error().message;
  EXPECT_NE(r.error().message.find(": Connection refused), so a restart could not be confirmed; the files on the board "
                                   "were not touched"),
            std::string::npos)
      << r.error().message;
  EXPECT_NE(r.error().detail.find("Connection refused"), std::string::npos) << r.error().detail;
  board->sim("resume");
  EXPECT_EQ(state(), "old");
}

TEST_F(BoardDeploy, RollbackGuardAndDryRuns) {
  // A backup lacking a file: the guard refuses before any copy.
  const fs::path partial = board->root() / "root/calib-backup-partial";
  DeployRequest r = request();
  r.restore_backup = "/root/calib-backup-partial";
  fs::create_directories(partial);
  for (const auto& n : names())
    if (n != "manifest.json") fs::copy_file(new_pkg / n, partial / n, fs::copy_options::overwrite_existing);
  auto result = transport().upload(new_pkg, r);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().touched());
  EXPECT_EQ(result.error().code, "deploy_restore_incomplete");
  EXPECT_EQ(result.error().detail, "MISSING manifest.json");
  EXPECT_EQ(state(), "old");

  // Dry runs, upload and rollback, contact nothing.
  board->clear_calls();
  r.dry_run = true;
  ASSERT_TRUE(transport().upload(new_pkg, r));
  r.restore_backup.clear();
  auto plan = transport().upload(new_pkg, r);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->commands.size(), 11u);
  EXPECT_TRUE(board->calls().empty());
}

TEST_F(BoardDeploy, UploadsWithinOneStampKeepEveryBackup) {
  auto first = transport(60, "20250101-130000").upload(new_pkg, request());
  ASSERT_TRUE(first) << first.error().text();
  auto second = transport(60, "20250101-130000").upload(old_pkg, request());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(second->detail.find("backup: /root/calib-backup-20250101-130000-1\n"), std::string::npos) << second->detail;
  EXPECT_EQ(board_calibration(board->root() / "root/calib-backup-20250101-130000", packages), "old");
  EXPECT_EQ(board_calibration(board->root() / "root/calib-backup-20250101-130000-1", packages), "new");
  EXPECT_EQ(state(), "old");
}

TEST_F(BoardDeploy, ARollbackNeverRenamesACopyCutShort) {
  // Upload the new calibration, then roll back while the first copy of the rollback is cut short.
  auto up = transport(60, "20250101-140000").upload(new_pkg, request());
  ASSERT_TRUE(up) << up.error().text();
  DeployRequest r = request();
  r.restore_backup = "/root/calib-backup-20250101-140000";
  board->clear_faults();
  board->fault("cp-truncate-at", "1");
  auto cut = transport().upload(new_pkg, r);
  ASSERT_FALSE(cut);
  EXPECT_FALSE(cut.error().touched());
  EXPECT_EQ(cut.error().code, "deploy_restore_incomplete");
  EXPECT_EQ(cut.error().detail, "DIFFERS stereo_calib.ini (the copy does not read back as the backup)");
  EXPECT_EQ(state(), "new");
  EXPECT_EQ(board->leftovers(".stereo"), std::vector<std::string>{});
  EXPECT_EQ(board->leftovers(".manifest"), std::vector<std::string>{});

  board->clear_faults();
  auto back = transport().upload(new_pkg, r);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(state(), "old");
}

TEST_F(BoardDeploy, ShimsRefuseEveryNonLoopbackDestination) {
  DeployRequest r = request();
  r.board_host = "10.61.123.1";
  auto result = transport().upload(new_pkg, r);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().detail.find("refusing non-loopback destination 10.61.123.1"), std::string::npos)
      << result.error().detail;
  auto out = run_command(scp_argv("root@10.61.123.1", (new_pkg / "manifest.json").string(), "/tmp/x"), 30, "scp");
  EXPECT_NE(out.status, 0);
  EXPECT_NE(out.stderr_text.find("refusing non-loopback destination"), std::string::npos);
  EXPECT_EQ(state(), "old");
}

// Discovery through the rig's fake ip and nmcli: the listing comes from a recorded `ip -j` output, the
// serial from a sysfs tree, and the host set-up is attempted only through the fakes, which record it.
TEST_F(BoardDeploy, DiscoveryThroughTheFakeNetworkTools) {
  const fs::path fixtures = fs::path(ORX_DEPLOY_FIXTURES) / "ip";
  write_file(board->dir() / "net/addr.json", R"([{"ifname":"usb0","parentbus":"usb","addr_info":[]}])");
  write_file(board->dir() / "net/link.json", read_file(fixtures / "laptop-board-link.json"));
  write_file(board->dir() / "net/addr-usb0.json", R"([{"ifname":"usb0","addr_info":[]}])");
  ScratchDir sys;
  write_file(sys.path() / "usb0/serial", "ORX1F2E3D4C5B6A7980\n");
  fs::create_directories(sys.path() / "usb0/device");
  SystemCommand local;
  SystemFileReader files;
  test::FakeClock clock;  // the host set-up's waits pass at once; the tools are real processes
  auto t =
      discover_board_target(HostKind::linux_host, local, files, sys.path(), "", true, clock, "ORX1F2E3D4C5B6A7980");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message.rfind("the host's usb0 did not get an IPv4 address", 0), 0u) << t.error().message;
  std::vector<std::string> tools;
  for (const auto& c : board->calls()) {
    std::string joined;
    for (const auto& a : c) joined += (joined.empty() ? "" : " ") + a;
    tools.push_back(joined);
  }
  ASSERT_GE(tools.size(), 6u);
  EXPECT_EQ(tools[0], "ip -j -d addr show");
  EXPECT_EQ(tools[1], "ip -j -d link show");
  EXPECT_EQ(tools[2], "ip -j -d addr show dev usb0");
  EXPECT_EQ(tools[3], "nmcli device connect usb0");
  EXPECT_NE(std::find(tools.begin(), tools.end(), "ip addr add 10.61.123.2/24 dev usb0"), tools.end());
}

// ---- The board calibration commands. ----

host::Outcome call(host::AppContext& app, const std::string& name, const std::string& body) {
  std::promise<host::Outcome> promise;
  auto answer = promise.get_future();
  app.invoke(name, body, [&](host::Outcome outcome) { promise.set_value(std::move(outcome)); });
  return answer.get();
}

class BoardCommands : public BoardDeploy {
 protected:
  std::shared_ptr<host::AppContext> app;
  std::shared_ptr<core::CommandRegistry> registry;
  void SetUp() override {
    BoardDeploy::SetUp();
    app = host::AppContext::create();
    registry = std::make_shared<core::CommandRegistry>(app);
    device_management::register_board_calibration_commands(*registry);
    registry->install();
  }
  void TearDown() override { app->drain(); }
};

TEST_F(BoardCommands, UploadListAndRestoreThroughTheBridge) {
  write_file(new_pkg / "extra" / "ignored.txt", "not sent");
  const std::string pid = board->app_pid();
  auto up = call(*app, "upload_calibration_package",
                 fmt::format(R"({{"boardHost":"127.0.0.1","calibDir":"{}"}})", new_pkg.string()));
  ASSERT_TRUE(up.ok()) << up.value.dump();
  const std::string text = up.value.get<std::string>();
  EXPECT_EQ(text.rfind("calibration files uploaded to /opt/dravolune-q218/current/data and the service restarted (the "
                       "old calibration was backed up to /root/calib-backup-",
                       0),
            0u)
      << text;
  EXPECT_EQ(state(), "new");
  EXPECT_FALSE(fs::exists(board->data() / "extra"));
  EXPECT_NE(board->app_pid(), pid);

  // A second upload within the same stamp gets a backup folder of its own.
  test::FakeClock clock;
  auto again = device_management::upload_calibration_package("127.0.0.1", old_pkg.string(), clock, "20250101-000000");
  ASSERT_TRUE(again.ok) << again.text;
  auto third = device_management::upload_calibration_package("127.0.0.1", new_pkg.string(), clock, "20250101-000000");
  ASSERT_TRUE(third.ok) << third.text;
  EXPECT_NE(third.text.find("/root/calib-backup-20250101-000000-1"), std::string::npos) << third.text;
  EXPECT_EQ(board_calibration(board->root() / "root/calib-backup-20250101-000000-1", packages), "old");

  auto list = call(*app, "list_calibration_backups", R"({"boardHost":"127.0.0.1"})");
  ASSERT_TRUE(list.ok()) << list.value.dump();
  EXPECT_EQ(list.ordered_text.rfind(R"([{"directory":"/root/calib-backup-)", 0), 0u) << list.ordered_text;
  bool found = false;
  for (const auto& e : list.value) {
    if (e["directory"] == "/root/calib-backup-20250101-000000-1") {
      found = true;
      EXPECT_EQ(e["timestamp"], "20250101-000000-1");
      EXPECT_EQ(e["baselineMm"], 50.0);
    }
  }
  EXPECT_TRUE(found) << list.value.dump();

  auto restored = call(*app, "restore_calibration",
                       R"({"boardHost":"127.0.0.1","backupDir":"/root/calib-backup-20250101-000000-1"})");
  ASSERT_TRUE(restored.ok()) << restored.value.dump();
  EXPECT_EQ(restored.value,
            "restored calibration files from /root/calib-backup-20250101-000000-1 and restarted the service");
  EXPECT_EQ(state(), "old");
}

// The board calibration commands' upload goes through the board work's owner: one upload to the board at
// a time, and the program's way out ends it like the station's. A command the board held back past
// the end never runs afterwards, and the staging folder is removed or named.
TEST_F(BoardCommands, AnUploadIsEndedThroughTheUploadsOwner) {
  auto owner = std::make_shared<board::BoardUpload>();
  ASSERT_TRUE(app->states.manage(owner));
  struct Case {
    const char* name;
    std::string hold, text_part;
    bool staged;  // the staging folder was still the upload's when it was ended
  };
  const Case cases[] = {
      {"staging folder", "&& mkdir -p",
       "creating the staging folder may still take effect on the board: /opt/dravolune-q218/current/data/.upload-calib-"
       "backup-",
       true},
      {"restart", "systemctl restart dravolune-q218", "; the restart may still take effect on the board", false},
  };
  const std::string body = fmt::format(R"({{"boardHost":"127.0.0.1","calibDir":"{}"}})", new_pkg.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->clear_faults();
    const std::string pid = board->app_pid();
    const std::string before = state();
    board->fault("hold-before", c.hold);
    auto answer = std::async(std::launch::async, [&] { return call(*app, "upload_calibration_package", body); });
    ASSERT_TRUE(orx::test::wait_until([&] { return fs::exists(board->dir() / "state" / "held"); }));
    EXPECT_TRUE(owner->busy());
    auto second = call(*app, "upload_calibration_package", body);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.value,
              "another upload to the board is running: wait for it to end (nothing was sent to the board)");

    const board::BoardUpload::Ending ending = owner->end(std::chrono::seconds(60));
    EXPECT_TRUE(ending.was_running);
    EXPECT_TRUE(ending.ended);
    EXPECT_TRUE(ending.left.empty());
    EXPECT_EQ(ending.removed.size(), c.staged ? 1u : 0u);
    EXPECT_EQ(board->clients(), std::vector<std::string>{});
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const host::Outcome out = answer.get();
    EXPECT_FALSE(out.ok());
    EXPECT_NE(out.value.get<std::string>().find(c.text_part), std::string::npos) << out.value.dump();

    board->release_hold();
    EXPECT_EQ(board->app_pid(), pid) << "the service was restarted after the upload had ended";
    EXPECT_EQ(board->leftovers(".upload-"), std::vector<std::string>{});
    EXPECT_EQ(state(), c.staged ? before : "new");
  }
}

// The upload keeps no empty backup: a board without calibration files has nothing to back up, and the
// answer says so instead of naming an empty folder a restore would find nothing in.
TEST_F(BoardCommands, AFirstUploadKeepsNoEmptyBackup) {
  for (const auto& e : fs::directory_iterator(board->data())) fs::remove_all(e.path());
  const auto before = board->backups();
  test::FakeClock clock;
  auto r = device_management::upload_calibration_package("127.0.0.1", new_pkg.string(), clock, "20250101-180000");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(
      r.text,
      "calibration files uploaded to /opt/dravolune-q218/current/data and the service restarted (the board had no "
      "calibration files before this upload, so nothing was backed up)");
  EXPECT_EQ(board->backups(), before);
  EXPECT_EQ(state(), "new");
  EXPECT_EQ(board->leftovers(".upload-"), std::vector<std::string>{});
}

TEST_F(BoardCommands, RefusalsAndFailures) {
  struct Case {
    const char* name;
    std::string command, body, text;
  };
  ScratchDir empty;
  const Case cases[] = {
      {"no ini", "upload_calibration_package",
       fmt::format(R"({{"boardHost":"127.0.0.1","calibDir":"{}"}})", empty.path().string()),
       "calibration directory is missing stereo_calib.ini"},
      {"option as host", "list_calibration_backups", R"({"boardHost":"-oProxyCommand=touch /tmp/x"})",
       "invalid board host -oProxyCommand=touch /tmp/x: it contains white space"},
      {"host with port", "restore_calibration", R"({"boardHost":"127.0.0.1:22","backupDir":"/root/calib-backup-1"})",
       "invalid board host 127.0.0.1:22: it contains \":\" (a port or an IPv6 address cannot be given here)"},
      {"not a backup", "restore_calibration", R"({"boardHost":"127.0.0.1","backupDir":"/etc"})",
       "restore failed: /etc is not a calibration backup of the board (expected /root/calib-backup-* or "
       "/opt/dravolune-q218/calibration.bak-*)"},
      {"injection", "restore_calibration", R"({"boardHost":"127.0.0.1","backupDir":"/root/calib-backup-1;reboot"})",
       "restore failed: /root/calib-backup-1;reboot is not a calibration backup of the board (unexpected characters in "
       "its name)"},
      {"empty backup", "restore_calibration", R"({"boardHost":"127.0.0.1","backupDir":"/root/calib-backup-none"})",
       "restore failed: nothing to restore in /root/calib-backup-none"},
      {"missing argument", "restore_calibration", R"({"boardHost":"127.0.0.1"})",
       "invalid args `backupDir` for command `restore_calibration`: command restore_calibration missing required key "
       "backupDir"},
  };
  const auto backups_before = board->backups();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    board->clear_calls();
    auto out = call(*app, c.command, c.body);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.value, c.text);
    EXPECT_EQ(state(), "old");
    // Only the empty backup reaches the board, for the check alone: a restore that cannot succeed makes no
    // backup of its own.
    const auto calls = board->calls();
    if (std::string(c.name) == "empty backup") {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0][0], "ssh");
      EXPECT_EQ(calls[0].back(), device_management::restore_guard_command("/root/calib-backup-none"));
    } else {
      EXPECT_EQ(calls.size(), 0u);
    }
  }
  EXPECT_EQ(board->backups(), backups_before);

  // The backup failing stops an upload before anything is sent; a copy failing leaves the data alone.
  board->clear_faults();
  board->fault("cp-fail-at", "1");
  test::FakeClock clock;
  auto r = device_management::upload_calibration_package("127.0.0.1", new_pkg.string(), clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("failed to back up the board's calibration: cp: simulated failure", 0), 0u) << r.text;
  board->clear_faults();
  board->fault("copy-fail-at", "2");
  r = device_management::upload_calibration_package("127.0.0.1", new_pkg.string(), clock);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("failed to upload ", 0), 0u) << r.text;
  EXPECT_EQ(state(), "old");
  EXPECT_EQ(board->leftovers(".upload-"), std::vector<std::string>{});
  board->clear_faults();
  board->fault("restart-fails");
  r = device_management::upload_calibration_package("127.0.0.1", new_pkg.string(), clock);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("but restarting the service failed: Job for dravolune-q218 failed (simulated)."),
            std::string::npos)
      << r.text;
}

TEST(BackupListing, ParsingRules) {
  auto entries = device_management::parse_backup_listing(
      "DIR=/root/calib-backup-20250101-000000\r\nBASELINE=50.25\n---\nDIR=/opt/dravolune-q218/"
      "calibration.bak-old\n---\n"
      "DIR=/root/x\nBASELINE=1.2.3\n---\nDIR=/root/y\nBASELINE=7\nBASELINE=\n---\nDIR=\nBASELINE=3\n---\n");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].timestamp, "20250101-000000");
  EXPECT_EQ(entries[0].baseline_mm, 50.25);
  EXPECT_EQ(entries[1].timestamp, "old");
  EXPECT_FALSE(entries[1].baseline_mm);
  EXPECT_FALSE(entries[2].baseline_mm);
  EXPECT_EQ(entries[3].directory, "/root/y");
  EXPECT_EQ(entries[3].baseline_mm, 7.0);
  EXPECT_EQ(device_management::backups_json({entries[1]}).dump(),
            R"([{"directory":"/opt/dravolune-q218/calibration.bak-old","timestamp":"old","baselineMm":null}])");
  EXPECT_EQ(device_management::backup_listing_command().size(), 285u);
}

TEST_F(BoardCommands, RestoreChecksFirstAndVerifiesEveryFile) {
  const fs::path backups = board->root() / "root";
  // A backup without the calibration proper is refused before anything is made on the board.
  fs::create_directories(backups / "calib-backup-manifest-only");
  fs::copy_file(new_pkg / "manifest.json", backups / "calib-backup-manifest-only/manifest.json");
  // A whole one holds the new calibration.
  fs::create_directories(backups / "calib-backup-whole");
  for (const auto& n : names()) fs::copy_file(new_pkg / n, backups / "calib-backup-whole" / n);
  const auto before = board->backups();

  auto r = device_management::restore_calibration("127.0.0.1", "/root/calib-backup-manifest-only", "20250101-150000");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(
      r.text,
      "restore failed: /root/calib-backup-manifest-only is not a complete calibration: it has no stereo_calib.ini");
  EXPECT_EQ(board->backups(), before);
  EXPECT_EQ(state(), "old");

  // A copy cut short is never renamed into place, and the failure names the backup the restore made.
  size_t live_files = 0;
  for (const auto& e : fs::directory_iterator(board->data()))
    live_files += !e.path().filename().string().starts_with(".");
  board->clear_faults();
  board->fault("cp-truncate-at", std::to_string(live_files + 2));
  r = device_management::restore_calibration("127.0.0.1", "/root/calib-backup-whole", "20250101-150000");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("restore failed: DIFFERS ", 0), 0u) << r.text;
  EXPECT_NE(
      r.text.find("(the calibration from before the restore was backed up to /root/calib-backup-20250101-150000)"),
      std::string::npos)
      << r.text;
  EXPECT_EQ(board_calibration(backups / "calib-backup-20250101-150000", packages), "old");
  EXPECT_EQ(state(), "old");
  EXPECT_EQ(board->leftovers(".stereo"), std::vector<std::string>{});

  board->clear_faults();
  r = device_management::restore_calibration("127.0.0.1", "/root/calib-backup-whole", "20250101-150000");
  EXPECT_TRUE(r.ok) << r.text;
  EXPECT_EQ(state(), "new");
  // Every attempt that passed the check made a backup of its own.
  const auto after = board->backups();
  EXPECT_NE(std::find(after.begin(), after.end(), "calib-backup-20250101-150000-1"), after.end());
}

TEST_F(BoardCommands, UploadSendsOnlyRegularFilesOfTheFolder) {
  // A link in the calibration folder could carry any file of this computer to the board.
  ScratchDir outside;
  write_file(outside.path() / "secret", "not for the board");
  struct Case {
    const char* name;
    std::string link;
    std::string text;
  };
  const Case cases[] = {
      {"ini", "stereo_calib.ini",
       "failed to upload stereo_calib.ini: it is a symbolic link (only regular files inside the calibration directory "
       "are uploaded); nothing was sent to the board"},
      {"other", "notes.txt",
       "failed to upload notes.txt: it is a symbolic link (only regular files inside the calibration directory are "
       "uploaded); nothing was sent to the board"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir pkg;
    for (const auto& n : names()) fs::copy_file(new_pkg / n, pkg.path() / n);
    fs::remove(pkg.path() / c.link);
    fs::create_symlink(outside.path() / "secret", pkg.path() / c.link);
    board->clear_calls();
    test::FakeClock clock;
    auto r = device_management::upload_calibration_package("127.0.0.1", pkg.path().string(), clock);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.text);
    EXPECT_TRUE(board->calls().empty());
  }
  EXPECT_EQ(state(), "old");
}

}  // namespace
}  // namespace orx::station::deploy
