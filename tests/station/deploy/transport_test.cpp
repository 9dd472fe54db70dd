// The deploy transport's steps against scripted board answers: the order of the board commands and their
// limits, every failure's form (board untouched or not), message and code, the plans, the rollback and the
// one-upload slot. The loopback board tests run the same transport against a real sshd.
#include <gtest/gtest.h>

#include "station/deploy/deploy_fixtures.h"
#include "station/deploy/deploy_transport.h"

namespace orx::station::deploy {
namespace {

namespace fs = std::filesystem;
using test::fail;
using test::FakeClock;
using test::FixedVideoNodes;
using test::ok;
using test::ScratchDir;
using test::ScriptedCommand;

// One recorded remote shell call: the target, the exact command text, whether it ran detached and
// its time limit, so tests can check each of them in call order.
struct ShellCall {
  std::string target, command;
  bool detached;
  double timeout;
};

// Board answers chosen by a substring of the command; unmatched commands succeed silently.
class ScriptedShell final : public RemoteShell {
 public:
  // Rules are tried in insertion order and the first needle found anywhere in the command wins. A
  // test that must override an answer from SetUp therefore inserts at begin(), because on()
  // appends after the SetUp rules.
  std::vector<std::pair<std::string, std::vector<CommandOutput>>> rules;
  // Mutable because run() is const in the RemoteShell interface; every call is recorded, matched
  // or not.
  mutable std::vector<ShellCall> calls;
  // Appends a rule, so any earlier rule whose needle also matches the same command still takes
  // precedence.
  void on(std::string needle, std::vector<CommandOutput> outs) {
    rules.emplace_back(std::move(needle), std::move(outs));
  }
  // Returns the front answer of the first matching rule and drops it only while more than one
  // remain, so the last answer repeats for every later match. For example, {fail, ok} gives fail,
  // then ok, ok, and so on.
  CommandOutput run(const std::string& target, const std::string& command, bool detached,
                    double timeout_s) const override {
    calls.push_back({target, command, detached, timeout_s});
    // run() is const, but the answers must be consumed, so the rules are reached through a
    // const_cast.
    for (auto& [needle, outs] : const_cast<ScriptedShell*>(this)->rules) {
      if (command.find(needle) == std::string::npos) continue;
      CommandOutput out = outs.front();
      if (outs.size() > 1) outs.erase(outs.begin());
      return out;
    }
    // A command that no rule matches gets ok(), which lets a test script only the steps it cares
    // about.
    return ok();
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.command);
    return out;
  }
};

// Records the remote path of each copy in order. fail_at is the 1-based number of the copy that
// fails; the default -1 never equals a size, because the size is at least 1 once the path is
// recorded.
class ScriptedCopy final : public RemoteCopy {
 public:
  mutable std::vector<std::string> remotes;
  int fail_at = -1;
  std::function<void(const fs::path& local)> on_copy;  // what happens to the local file meanwhile
  CommandOutput copy(const std::string&, const fs::path& local, const std::string& remote,
                     double timeout_s) const override {
    remotes.push_back(remote);
    // Runs before the result is returned, so a test can change the local file after it was sent,
    // for example by removing it.
    if (on_copy) on_copy(local);
    // Every copy is expected to run with a 120 s limit.
    EXPECT_EQ(timeout_s, 120.0);
    // The comparison comes after the push, so fail_at = 2 fails the second copy, which is
    // stereo_calib_left_mesh.bin in delivery order.
    if (static_cast<int>(remotes.size()) == fail_at) return fail(1, "scp: dest open: Failure\n");
    return ok();
  }
};

// The backup folder this upload asks for: the prefix plus the stamp override set in SetUp. Tests
// use this name where the planned folder is set against the one the board reports.
const std::string kBackupPlanned = "/root/calib-backup-20250102-030405";

// Each test gets a scratch package at run/calib and shared fakes. The transport holds them through
// shared_ptr, so a test can inspect or rescript them after the transport is built.
class TransportTest : public ::testing::Test {
 public:
  ScratchDir dir;
  fs::path package = dir.path() / "run" / "calib";
  std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
  std::shared_ptr<ScriptedCopy> copy = std::make_shared<ScriptedCopy>();
  std::shared_ptr<ScriptedCommand> local = std::make_shared<ScriptedCommand>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  DeploySettings settings;
  // Board host, restore_backup, dry_run, and a last field left blank here. The discovery tests set
  // that last field to the same value they place in the interface's serial file.
  DeployRequest request{"10.61.123.1", "", false, ""};

  // The fixed stamp makes the staging and backup names exact. A 6 s confirmation window with 2 s
  // polls gives the four attempts counted in ConfirmationReasons.
  void SetUp() override {
    test::write_valid_package(package, "new");
    settings.stamp_override = "20250102-030405";
    settings.confirm_timeout_s = 6;
    settings.confirm_poll_s = 2;
    // The staged digests are the package's own unless a test says otherwise.
    std::string sums;
    // Builds sha256sum-style output ("digest  name") from the local files, so the staged-digest
    // check passes by default.
    for (const auto& name : delivery_files()) sums += *local_sha256(package / name).text + "  " + name + "\n";
    // A rollback's digest comparison sees the same files in the backup and the data folder.
    shell->on("echo ---", {ok(sums + "---\n" + sums)});
    shell->on("sha256sum", {ok(sums)});
    // The backup step reports the planned folder and one listed file.
    shell->on("echo BACKUP=", {ok("BACKUP=" + kBackupPlanned + "\nstereo_calib.ini\n")});
    // The confirmation command echoes APP_RUNNING itself, so this needle catches it and confirms
    // on the first attempt. Because the rule sits ahead of the pgrep rule, it also shadows the
    // pgrep text inside that command.
    shell->on("APP_RUNNING", {ok("APP_RUNNING\n")});
    // Catches the standalone pid query. The answer "101," has the comma that tr puts in place of
    // each newline, so 101 becomes the pid set recorded before the swap.
    shell->on("pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null | sort", {ok("101,\n")});
  }

  // Defaults to a Windows host, where a blank board host is refused rather than discovered. Files
  // are read from disk through SystemFileReader, and one video node yields "UVC nodes on the host
  // side: 1".
  DeployTransport transport(HostKind kind = HostKind::windows) {
    settings.host_kind = kind;
    auto files = std::make_shared<SystemFileReader>();
    return DeployTransport(settings,
                           {shell, copy, local, files, clock,
                            std::make_shared<FixedVideoNodes>(std::vector<std::string>{"/dev/video0"}), nullptr});
  }
};

const std::string kData = "/opt/dravolune-q218/current/data";
// The staging folder sits inside the data folder, so the later mv -f moves stay within one
// directory tree.
const std::string kStage = kData + "/.deploy-20250102-030405";
const std::string kBackup = "/root/calib-backup-20250102-030405";
// The delivery order; copies, digests, backup and swap all walk the files in this order.
const std::string kFiles = "stereo_calib.ini stereo_calib_left_mesh.bin stereo_calib_right_mesh.bin manifest.json";
// Ahead of every command that changes the board: it runs only while its connection is there.
const std::string kConnected = "printf '\\n' || exit 1; ";
// The confirmation as listed in the outcome's commands: the same check as the one run, without the
// comparison against the pre-swap pid set.
const std::string kConfirmEmpty =
    "NOW=$(pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','); UNIT=$(systemctl is-active "
    "stereo-pipeline.service 2>/dev/null); if [ -n \"$NOW\" ] && [ \"$UNIT\" = \"active\" ]; then echo APP_RUNNING; "
    "else echo APP_FREE; fi";
// The rollback request appended to the detail after every failure that touched the board: a JSON
// call with restore_backup set to the backup and the full ssh target.
const std::string kHint =
    "rollback (copy the old calibration back and reload): "
    "{\"name\":\"deploy\",\"args\":{\"restore_backup\":\"" +
    kBackup + "\",\"board_host\":\"root@10.61.123.1\"}}";

// The happy path, checked step by step, with every step's limit, detached flag and target, plus
// the copies and the outcome text.
TEST_F(TransportTest, UploadRunsEveryStepInOrder) {
  auto r = transport().upload(package, request);
  ASSERT_TRUE(r) << r.error().text();
  // The order is pid snapshot, folders, digest check, backup, swap, restart, then confirmation;
  // the copies go through RemoteCopy, not the shell. The backup loop tries the stamped name, then
  // -1 up to -99 (n < 100). An empty backup is removed and reported as NOTHING_BACKED_UP.
  const std::vector<std::string> want = {
      "pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','",
      kConnected + "mkdir -p " + kData + " " + kStage,
      "cd " + kStage + " && sha256sum " + kFiles,
      kConnected + "b=" + kBackup +
          "; n=0; mkdir -p \"$(dirname \"$b\")\" && until mkdir \"$b\" 2>/dev/null; do n=$((n+1)); [ $n "
          "-lt 100 ] || exit 1; b=" +
          kBackup + "-$n; done && for f in " + kFiles + "; do if [ -e " + kData + "/$f ]; then cp -p " + kData +
          "/$f \"$b\"/$f || exit 1; fi; done && if [ -n \"$(ls -A \"$b\")\" ]; then echo BACKUP=$b && ls -1 \"$b\"; "
          "else rmdir \"$b\" && echo NOTHING_BACKED_UP=$b; fi",
      // Each move checks the connection too: a swap cut short stops between two whole files.
      kConnected + "for f in " + kFiles + "; do printf '\\n' || exit 1; mv -f " + kStage + "/$f " + kData +
          "/$f || exit 1; done && rmdir " + kStage + " 2>/dev/null; sync",
      "systemctl restart stereo-pipeline.service",
      "NOW=$(pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','); UNIT=$(systemctl is-active "
      "stereo-pipeline.service 2>/dev/null); if [ -n \"$NOW\" ] && [ \"$NOW\" != 101, ] && [ \"$UNIT\" = \"active\" "
      "]; then echo APP_RUNNING; else echo APP_FREE; fi",
  };
  EXPECT_EQ(shell->commands(), want);
  std::vector<double> limits;
  std::vector<bool> detached;
  for (const auto& c : shell->calls) limits.push_back(c.timeout), detached.push_back(c.detached);
  // 15 s for the pid read and the confirmation; 30 s for the folders, digests, backup and restart;
  // 60 s for the swap.
  EXPECT_EQ(limits, (std::vector<double>{15, 30, 30, 30, 60, 30, 15}));
  // Only the restart is started detached.
  EXPECT_EQ(detached, (std::vector<bool>{false, false, false, false, false, true, false}));
  for (const auto& c : shell->calls) EXPECT_EQ(c.target, "root@10.61.123.1");
  // One copy per file, each into the staging folder, in delivery order.
  EXPECT_EQ(copy->remotes,
            (std::vector<std::string>{kStage + "/stereo_calib.ini", kStage + "/stereo_calib_left_mesh.bin",
                                      kStage + "/stereo_calib_right_mesh.bin", kStage + "/manifest.json"}));
  const DeployOutcome& o = r.value();
  EXPECT_EQ(o.summary, "uploaded to the board and loaded: root@10.61.123.1 is running the new calibration parameters");
  EXPECT_EQ(
      o.detail,
      "uploaded stereo_calib.ini -> root@10.61.123.1:" + kStage +
          "/stereo_calib.ini\n"
          "uploaded stereo_calib_left_mesh.bin -> root@10.61.123.1:" +
          kStage +
          "/stereo_calib_left_mesh.bin\n"
          "uploaded stereo_calib_right_mesh.bin -> root@10.61.123.1:" +
          kStage +
          "/stereo_calib_right_mesh.bin\n"
          "uploaded manifest.json -> root@10.61.123.1:" +
          kStage +
          "/manifest.json\n"
          "pid set before the swap: 101\n"
          "backup: " +
          kBackup +
          "\n"
          "files swapped in: stereo_calib.ini, stereo_calib_left_mesh.bin, stereo_calib_right_mesh.bin, manifest.json\n"
          "reload: systemctl restart stereo-pipeline.service\n"
          "UVC nodes on the host side: 1");
  // Eleven entries: the seven shell steps plus the four copies. The confirmation is listed last,
  // in its planned form.
  EXPECT_EQ(o.commands.size(), 11u);
  EXPECT_EQ(o.commands.back(), kConfirmEmpty);
  EXPECT_TRUE(o.replaced);
  EXPECT_FALSE(o.dry_run);
}

// Each case rebuilds the fakes, injects one failure and checks whether the board was touched, the
// code, the message, the detail and whether staging was removed.
TEST_F(TransportTest, AFailureAtEveryStep) {
  struct Case {
    const char* name;
    std::function<void(TransportTest&)> arrange;
    bool touched;
    std::string code, message, detail;
    // Whether exactly one removal of the staging folder must run; the folder and swap-timeout
    // cases leave it false.
    bool discards_staging = false;
  };
  // A well-formed 64-character digest that the staged ini is reported with, so the comparison
  // fails instead of the parsing.
  const std::string bad_digest(64, 'f');
  const Case cases[] = {
      {"pid set unreadable",
       [](TransportTest& t) {
         // Inserted at the front so it wins over SetUp's pid rule; 255 is the exit code ssh
         // returns for a connection failure.
         t.shell->rules.insert(t.shell->rules.begin(),
                               {"pgrep", {fail(255, "ssh: connect to host 10.61.123.1 port 22: No route to host")}});
       },
       false, "deploy_upload_failed",
       "upload failed: the board's process set cannot be read (returned 255: ssh: connect to host 10.61.123.1 port "
       "22: No route to host), so a restart could not be confirmed; the files on the board were not touched",
       "ssh: connect to host 10.61.123.1 port 22: No route to host"},
      {"folders", [](TransportTest& t) { t.shell->on("mkdir -p /opt", {fail(1, "mkdir: Read-only file system")}); },
       false, "deploy_upload_failed",
       "upload failed: cannot reach the board, or creating directories on it failed (returned 1: mkdir: Read-only file "
       "system); the files on the board were not touched",
       "mkdir: Read-only file system"},
      // A step that changes the board and whose connection ended before its answer may still take effect there.
      {"folders timed out", [](TransportTest& t) { t.shell->on("mkdir -p /opt", {fail(124, "ssh timed out (30s)")}); },
       false, "deploy_upload_failed",
       "upload failed: creating directories on the board did not finish (returned 124: ssh timed out (30s)), and it "
       "may still take effect on the board: the staging folder " +
           kStage + " may appear there (remove it if it does); the files on the board were not touched",
       "ssh timed out (30s)"},
      {"copy", [](TransportTest& t) { t.copy->fail_at = 2; }, false, "deploy_upload_failed",
       "upload failed: stereo_calib_left_mesh.bin was not transferred (returned 1: scp: dest open: Failure); the files "
       "on the board were not touched",
       "scp: dest open: Failure", true},
      {"digests unreadable",
       [](TransportTest& t) {
         // The front insertion overrides SetUp's matching digests for this case only.
         t.shell->rules.insert(t.shell->rules.begin(), {"sha256sum", {fail(124, "ssh timed out (30s)")}});
       },
       false, "deploy_upload_failed",
       "upload verification failed: the checksums of the staged files cannot be read on the board; the files on the "
       "board were not touched",
       "ssh timed out (30s)", true},
      {"local file gone after its copy",
       [](TransportTest& t) {
         // Removes the local ini after it was sent, so its local digest cannot be computed; the
         // refusal carries an empty detail.
         t.copy->on_copy = [](const fs::path& local) {
           if (local.filename() == "stereo_calib.ini") fs::remove(local);
         };
       },
       false, "deploy_package_incomplete",
       "refusing upload: cannot read the local stereo_calib.ini (No such file or directory); the files on the board "
       "were not touched",
       "", true},
      {"digest differs",
       [bad_digest](TransportTest& t) {
         // Only the ini is listed, with a different digest. The message is left empty, so only the
         // code is checked.
         t.shell->rules.insert(t.shell->rules.begin(), {"sha256sum", {ok(bad_digest + "  stereo_calib.ini\n")}});
       },
       false, "deploy_stage_mismatch", "", "", true},
      {"backup",
       [](TransportTest& t) {
         // Exit 1 from the backup command counts as a backup failure before the swap, so the board
         // is untouched and staging is discarded.
         t.shell->rules.insert(t.shell->rules.begin(),
                               {"echo BACKUP=", {fail(1, "cp: error writing: No space left on device")}});
       },
       false, "deploy_backup_failed",
       "backup failed: the old calibration was not backed up (returned 1: cp: error writing: No space left on device); "
       "the files on the board were not touched",
       "cp: error writing: No space left on device", true},
      {"backup timed out",
       [](TransportTest& t) {
         // Exit 124 is treated as a timeout. The message then warns that the backup may still
         // appear, under the planned name or a suffixed one.
         t.shell->rules.insert(t.shell->rules.begin(), {"echo BACKUP=", {fail(124, "ssh timed out (30s)")}});
       },
       false, "deploy_backup_failed",
       "backup failed: the backup did not finish (returned 124: ssh timed out (30s)), and it may still take effect on "
       "the board (in " +
           kBackup + " or a folder named after it); the files on the board were not touched",
       "ssh timed out (30s)", true},
      // The backup folder must be the one this upload asked for (or it with a suffix).
      {"backup elsewhere",
       [](TransportTest& t) {
         // A BACKUP= line naming any other folder is refused, and that raw board output becomes
         // the detail.
         t.shell->rules.insert(t.shell->rules.begin(), {"echo BACKUP=", {ok("BACKUP=/root/calib-backup-other\n")}});
       },
       false, "deploy_backup_failed",
       "backup failed: the board did not report the backup folder it made under " + kBackup +
           "; the files on the board were not touched",
       "BACKUP=/root/calib-backup-other", true},
      {"swap", [](TransportTest& t) { t.shell->on("mv -f", {fail(1, "mv: cannot move")}); }, true, "",
       "swap failed: some files have already been swapped (returned 1: mv: cannot move); the board's calibration may "
       "already be the new data, the old data is in " +
           kBackup,
       "mv: cannot move\n" + kHint, true},
      // A swap cut short may still be moving files on the board: its staging folder is named, never removed
      // under it (a removal racing the moves would leave a mix of old and new files).
      {"swap timed out", [](TransportTest& t) { t.shell->on("mv -f", {fail(124, "ssh timed out (60s)")}); }, true, "",
       "swap failed: the swap did not finish, and it may still take effect on the board (returned 124: ssh timed out "
       "(60s)); the board's calibration may already be partly the new data, the old data is in " +
           kBackup + "; the staging folder " + kStage + " is left on the board with the files not swapped in yet",
       "ssh timed out (60s)\n" + kHint, false},
      {"restart timed out",
       [](TransportTest& t) { t.shell->on("systemctl restart", {fail(124, "ssh timed out (30s)")}); }, true, "",
       "the files were swapped, but the reload command did not finish (returned 124: ssh timed out (30s)); the restart "
       "may still take effect on the board",
       "ssh timed out (30s)\n" + kHint},
      {"restart", [](TransportTest& t) { t.shell->on("systemctl restart", {fail(255, "Connection closed")}); }, true,
       "",
       "the files were swapped, but the reload command returned 255: Connection closed; the board is still running the "
       "old program",
       "Connection closed\n" + kHint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh shell and copy fakes drop the previous case's calls and rules. SetUp then writes the
    // package again and re-adds the default rules; the local runner and clock carry over.
    TearDown();
    shell = std::make_shared<ScriptedShell>();
    copy = std::make_shared<ScriptedCopy>();
    SetUp();
    c.arrange(*this);
    auto r = transport().upload(package, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().touched(), c.touched);
    // Once touched, the station code is deploy_failed_after_swap whatever code the case lists,
    // which is why those cases leave it blank.
    EXPECT_EQ(r.error().station_code(), c.touched ? "deploy_failed_after_swap" : c.code);
    // An empty expected message means only the code and touched flag are checked for that case.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().detail, c.detail);
    }
    // A failed upload takes its staging folder away with it (once swapped, the swap removed it).
    const auto commands = shell->commands();
    // Counts the exact cleanup command with the connection guard in front; a second removal or a
    // missing one fails the case.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), kConnected + "rm -rf " + kStage),
              c.discards_staging ? 1 : 0);
    if (c.touched) {
      EXPECT_EQ(r.error().backup_dir, kBackup);
    } else {
      // Nothing is swapped after an untouched failure.
      for (const auto& command : shell->commands()) EXPECT_EQ(command.find("mv -f"), std::string::npos);
    }
  }
}

// The staged answer leaves out the left mesh entirely, which is reported as "missing" rather than
// as a digest.
TEST_F(TransportTest, DigestMismatchNamesBothDigests) {
  const std::string local = *local_sha256(package / "stereo_calib_left_mesh.bin").text;
  std::string sums;
  for (const auto& name : delivery_files())
    if (name != "stereo_calib_left_mesh.bin") sums += *local_sha256(package / name).text + "  " + name + "\n";
  shell->rules.insert(shell->rules.begin(), {"sha256sum", {ok(sums)}});
  auto r = transport().upload(package, request);
  ASSERT_FALSE(r);
  // The message shows only the first 12 hex characters of the local digest; the detail below
  // carries both values in full.
  EXPECT_EQ(r.error().message,
            "upload verification failed: stereo_calib_left_mesh.bin has different contents after "
            "transfer (local " +
                local.substr(0, 12) +
                "…, board missing); the files on the board "
                "were not touched");
  EXPECT_EQ(r.error().detail, "stereo_calib_left_mesh.bin: local=" + local + " staged=(missing)");
}

// Every confirmation attempt answers APP_FREE, and the unit and pid queries at the deadline pick
// the reason text.
TEST_F(TransportTest, ConfirmationReasons) {
  struct Case {
    const char* name;
    CommandOutput unit, pids;
    std::string reason;
  };
  const Case cases[] = {
      {"unit failed", fail(3, ""), ok(""),
       "could not query the unit state (systemctl is-active stereo-pipeline.service 2>/dev/null returned 3: (no "
       "output)) - the unit state is the authoritative criterion, and if it cannot be queried the app is not "
       "considered back"},
      {"unit activating", ok("activating\n"), ok("202,"),
       "unit stereo-pipeline.service reports activating: even if the app is running it is unsupervised (no "
       "automatic restart on crash), so it does not count as the app being back; the pid set right now is 202,"},
      {"same pids", ok("active\n"), ok("101,"),
       "the pid set did not change (still 101,): the reload did not really start the app anew (the unit is active, so "
       "supervision is still there)"},
      {"new pids", ok("active\n"), ok("202,"),
       "the confirmation command did not report APP_RUNNING (the unit is active and the pid set changed, so the "
       "reload may not have taken effect yet)"},
      {"gone", ok("active\n"), ok(""),
       "stereo-pipeline.service did not report active, and the pid set is empty: the app process is gone"},
      {"pids unreadable", ok("active\n"), fail(255, "Connection closed"),
       "the unit is active, but the pid set cannot be read right now (pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null "
       "| sort | tr '\\n' ',' returned 255: Connection closed), so the restart cannot be confirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell = std::make_shared<ScriptedShell>();
    SetUp();
    // The clock persists across cases, so only the sleeps recorded after this point belong to this
    // case.
    const size_t slept_before = clock->sleeps().size();
    for (auto& [needle, outs] : shell->rules) {
      // Answers are replaced inside the existing rules, so their first-match order from SetUp is
      // kept.
      if (needle == "APP_RUNNING") outs = {ok("APP_FREE\n")};
      // The first answer is the pre-swap snapshot and the second is the query at the deadline;
      // each later query repeats the second.
      if (needle.starts_with("pgrep")) outs = {ok("101,"), c.pids};  // before the swap, then at the deadline
    }
    // The unit query is a command of its own. The confirmation also contains "systemctl
    // is-active", but the earlier APP_RUNNING rule catches it first.
    shell->on("systemctl is-active", {c.unit});
    auto r = transport().upload(package, request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().touched());
    EXPECT_EQ(r.error().message,
              "uploaded and swapped, but the app on root@10.61.123.1 did not start within 6s (the "
              "board's calibration is already the new data)");
    EXPECT_NE(r.error().detail.find("\n" + c.reason +
                                    "\nUVC nodes on the host side: 1 (the process on the board did "
                                    "not start)\n" +
                                    kHint),
              std::string::npos)
        << r.error().detail;
    // Four attempts over 6 s with 2 s pauses, then the unit and pid queries; the video node is there at once.
    const auto sleeps = clock->sleeps();
    // With a 6 s window and 2 s pauses the attempts fall at 0, 2, 4 and 6 s: four attempts with
    // three sleeps between them.
    EXPECT_EQ(std::vector<double>(sleeps.begin() + static_cast<std::ptrdiff_t>(slept_before), sleeps.end()),
              (std::vector<double>{2, 2, 2}));
    EXPECT_EQ(
        std::count_if(shell->calls.begin(), shell->calls.end(),
                      [](const ShellCall& call) { return call.command.find("APP_RUNNING") != std::string::npos; }),
        4);
  }
}

// A dry run returns the plan without calling the shell or copying anything.
TEST_F(TransportTest, DryRunsTouchNothing) {
  request.dry_run = true;
  auto r = transport().upload(package, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(shell->calls.empty());
  EXPECT_TRUE(copy->remotes.empty());
  EXPECT_EQ(r->summary, "Upload plan (read-only, board not touched): root@10.61.123.1");
  EXPECT_TRUE(r->dry_run);
  EXPECT_FALSE(r->replaced);
  // Same eleven entries as a real upload; each copy is described as an scp line.
  ASSERT_EQ(r->commands.size(), 11u);
  EXPECT_EQ(r->commands[1], "scp stereo_calib.ini -> root@10.61.123.1:" + kStage + "/stereo_calib.ini");
  EXPECT_EQ(r->commands[9], "systemctl restart stereo-pipeline.service");
  EXPECT_EQ(r->commands[10], kConfirmEmpty);

  // A dry run naming a backup plans the rollback instead of running it.
  request.restore_backup = "/root/calib-backup-20240101-000000/";
  r = transport().upload(package, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(shell->calls.empty());
  EXPECT_TRUE(r->dry_run);
  EXPECT_EQ(r->summary,
            "Rollback plan (read-only, board not touched): root@10.61.123.1 from /root/calib-backup-20240101-000000/");
  const std::string b = "/root/calib-backup-20240101-000000";
  // Removes every temporary .name.restore file, so a failed copy leaves no half-restored names in
  // the data folder.
  const std::string discard = "for g in " + kFiles + "; do rm -f " + kData + "/.$g.restore; done";
  // The exit codes separate the stages: 4 for a missing folder, 3 for a missing file, 1 for a copy
  // or readback mismatch (after discarding the temp files), and 2 for a failed rename, the only
  // stage that can replace a live file.
  EXPECT_EQ(r->commands[1],
            kConnected + "[ -d " + b + " ] || { echo NO_BACKUP " + b + " >&2; exit 4; }; for f in " + kFiles +
                "; do [ -f " + b + "/$f ] || { echo MISSING $f >&2; exit 3; }; done && for f in " + kFiles +
                "; do cp -p " + b + "/$f " + kData + "/.$f.restore || { " + discard + "; exit 1; }; [ \"$(sha256sum <" +
                b + "/$f)\" = \"$(sha256sum <" + kData + "/.$f.restore)\" ] || { " + discard +
                "; echo \"DIFFERS $f (the copy does not read back as the backup)\" >&2; exit 1; }; "
                "done && sync && for f in " +
                kFiles + "; do printf '\\n' || exit 2; mv -f " + kData + "/.$f.restore " + kData +
                "/$f || exit 2; done && sync");
  // Backup digests, then a --- separator, then live digests; the rollback compares the two halves
  // after the rename.
  EXPECT_EQ(r->commands[2],
            "cd " + b + " && sha256sum " + kFiles + " && echo --- && cd " + kData + " && sha256sum " + kFiles);

  // A dry run with a blank board host discovers without configuring the host.
  request = {"", "", true, "ORX1F2E3D4C5B6A7980"};
  local->on_prefix("ip -j -d addr show", {ok(R"([{"ifname":"usb0","addr_info":[]}])")});
  local->on_prefix("ip -j -d link show", {ok("[]")});
  auto files = std::make_shared<test::MapFileReader>();
  // The serial is read with a trailing newline and still matches the request.
  files->files["/sys/class/net/usb0/device/../serial"] = "ORX1F2E3D4C5B6A7980\n";
  settings.host_kind = HostKind::linux_host;
  DeployTransport linux_transport(settings, {shell, copy, local, files, clock,
                                             std::make_shared<FixedVideoNodes>(std::vector<std::string>{}), nullptr});
  r = linux_transport.upload(package, request);
  ASSERT_FALSE(r);
  // usb0 has an empty addr_info, so discovery stops. Only the two read-only ip queries run, which
  // shows the host was not configured.
  EXPECT_EQ(r.error().message.rfind("refusing upload: usb0 has no IPv4 address yet", 0), 0u) << r.error().message;
  EXPECT_EQ(local->joined_calls(), (std::vector<std::string>{"ip -j -d addr show", "ip -j -d link show"}));
}

TEST_F(TransportTest, RefusalsBeforeTheBoard) {
  auto t = transport();
  // A host beginning with "-" would be read by ssh as an option; it is refused before any command
  // runs.
  request.board_host = "-oProxyCommand=x";
  auto r = t.upload(package, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "deploy_no_board");
  EXPECT_EQ(r.error().message,
            "refusing upload: -oProxyCommand=x is not a usable board address (it begins with "
            "\"-\"); the files on the board were not touched");

  // On a Windows host a blank board host is refused instead of discovered, and a rollback gets the
  // same refusal.
  request.board_host = "";
  r = t.upload(package, request);
  EXPECT_EQ(r.error().code, "deploy_no_board");
  EXPECT_EQ(r.error().message,
            "refusing upload: this build only supports USB-NCM discovery on Linux (on Windows the "
            "NIC address must be configured manually as administrator) (the files on the board "
            "were not touched)");
  r = t.rollback("/root/calib-backup-x", request);
  EXPECT_EQ(r.error().message.rfind("refusing upload: this build only supports", 0), 0u);

  // A missing manifest is caught locally, before any board call.
  fs::remove(package / "manifest.json");
  request.board_host = "10.61.123.1";
  r = t.upload(package, request);
  EXPECT_EQ(r.error().code, "deploy_package_incomplete");
  EXPECT_EQ(r.error().detail, "- manifest.json is missing (the board compares sha256 against it after an update)");
  EXPECT_TRUE(shell->calls.empty());

  // ssh_target_for trims surrounding whitespace, adds root@ when no user is given, and turns a
  // blank host into an empty target.
  EXPECT_EQ(DeployTransport::ssh_target_for("  admin@10.1.2.1 "), "admin@10.1.2.1");
  EXPECT_EQ(DeployTransport::ssh_target_for(" 10.1.2.1\t"), "root@10.1.2.1");
  EXPECT_EQ(DeployTransport::ssh_target_for("  "), "");
}

TEST_F(TransportTest, RollbackForms) {
  auto t = transport();
  EXPECT_EQ(t.rollback("  ", request).error().message,
            "refusing rollback: no backup directory given (the files on the board were not touched)");

  // Matches the rollback's guard command. Its answers are used one per rollback call: exit 3
  // (guard), 1 (copy), 2 (rename), then ok for every later call.
  shell->rules.insert(shell->rules.begin(),
                      {"MISSING",
                       {fail(3, "MISSING manifest.json"), fail(1, "cp: cannot create regular file"),
                        fail(2, "mv: cannot move"), ok()}});
  struct Case {
    const char* name;
    bool touched;
    std::string message;
  };
  // The copies go to temporary names first: only a failed rename can have replaced a live file.
  const Case cases[] = {
      {"guard", false,
       "rollback failed: the backup directory is missing files (the guard refused before any copy) (returned 3: "
       "MISSING manifest.json); the files on the board were not touched"},
      {"copy", false,
       "rollback failed: the backup was not copied back (returned 1: cp: cannot create regular file); the files on "
       "the board were not touched"},
      {"rename", true,
       "rollback failed: the backup was not fully copied back (returned 2: mv: cannot move); some files on the board "
       "may already have been replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Surrounding spaces and a trailing slash are accepted in the backup path.
    auto r = t.rollback(" /root/calib-backup-1/ ", request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().touched(), c.touched);
    EXPECT_EQ(r.error().station_code(), c.touched ? "deploy_failed_after_swap" : "deploy_restore_incomplete");
    EXPECT_EQ(r.error().message, c.message);
  }

  // Copied back, but a live file does not match the backup afterwards (a cut copy, a full disk): not a success.
  std::string sums, other;
  for (const auto& name : delivery_files()) {
    sums += *local_sha256(package / name).text + "  " + name + "\n";
    other +=
        (name == "stereo_calib.ini" ? std::string(64, 'e') : *local_sha256(package / name).text) + "  " + name + "\n";
  }
  // Inserted right after the MISSING rule, ahead of SetUp's echo --- rule. Its first answer is a
  // mismatch and the second is an ssh failure.
  shell->rules.insert(shell->rules.begin() + 1,
                      {"echo ---", {ok(sums + "---\n" + other), fail(255, "Connection reset")}});
  for (const std::string& want :
       {"rollback failed: the files were copied back, but the restored stereo_calib.ini differs from the backup "
        "(backup " +
            sums.substr(0, 12) + "…, board eeeeeeeeeeee…); the board's calibration may not be the backup's",
        std::string(
            "rollback failed: the files were copied back, but the digests cannot be read on the board (returned "
            "255: Connection reset); the board's calibration may not be the backup's")}) {
    auto r = t.rollback("/root/calib-backup-1", request);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().touched());
    EXPECT_EQ(r.error().message, want);
    EXPECT_EQ(r.error().backup_dir, "/root/calib-backup-1");
    // Neither failure restarts the service.
    EXPECT_EQ(std::count_if(shell->calls.begin(), shell->calls.end(),
                            [](const ShellCall& call) { return call.command.starts_with("systemctl restart"); }),
              0);
  }
  // With this rule removed, SetUp's matching digests apply again, and the MISSING rule now answers
  // ok.
  shell->rules.erase(shell->rules.begin() + 1);

  shell->calls.clear();
  auto r = t.rollback("/root/calib-backup-1", request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary,
            "rolled back to the backup and loaded: root@10.61.123.1 is running the calibration parameters "
            "from /root/calib-backup-1");
  EXPECT_EQ(r->detail,
            "backup: /root/calib-backup-1\nreload: systemctl restart stereo-pipeline.service\nUVC nodes "
            "on the host side: 1");
  // A real rollback lists no commands; only the plan from a dry run does.
  EXPECT_TRUE(r->commands.empty());
  EXPECT_TRUE(r->replaced);
  // A non-blank restore_backup turns an upload into this rollback.
  request.restore_backup = "/root/calib-backup-1";
  r = t.upload(package, request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.rfind("rolled back", 0), 0u);
}

TEST_F(TransportTest, ABackupFolderOfItsOwnNamesEveryLaterMessage) {
  // The stamped folder already existed: the board made the next free name, and the hint restores that one.
  shell->rules.insert(shell->rules.begin(), {"echo BACKUP=", {ok("BACKUP=" + kBackupPlanned + "-1\n")}});
  shell->on("mv -f", {fail(1, "mv: cannot move")});
  auto r = transport().upload(package, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().backup_dir, kBackupPlanned + "-1");
  EXPECT_NE(r.error().message.find("the old data is in " + kBackupPlanned + "-1"), std::string::npos);
  EXPECT_NE(r.error().detail.find("\"restore_backup\":\"" + kBackupPlanned + "-1\""), std::string::npos);

  // Refused forms: a non-numeric suffix, the five-digit suffix 12345, a digit appended without a
  // dash, and a path that climbs out with "..".
  for (const std::string& bad : {kBackupPlanned + "-x", kBackupPlanned + "-12345", kBackupPlanned + "0",
                                 std::string("/root/calib-backup-20250102-030405/../x")})
    EXPECT_FALSE(reported_backup_dir("BACKUP=" + bad + "\n", kBackupPlanned)) << bad;
  // The BACKUP= line is found on any line of the output, and the suffix -99, the highest the loop
  // can make, is accepted.
  EXPECT_EQ(reported_backup_dir("stereo_calib.ini\nBACKUP=" + kBackupPlanned + "-99\n", kBackupPlanned),
            kBackupPlanned + "-99");
}

TEST_F(TransportTest, RequestsRefusedBeforeAnythingRuns) {
  struct Case {
    std::string board_host, restore_backup, code, message;
  };
  const Case cases[] = {
      {"10.61.123.1/x", "", "deploy_no_board",
       "refusing upload: 10.61.123.1/x is not a usable board address (it contains \"/\" (only ASCII letters, "
       "digits, \".\", \"_\" and \"-\" may name the user and the host)); the files on the board were not touched"},
      {"root@%h", "", "deploy_no_board",
       "refusing upload: root@%h is not a usable board address (it contains \"%\" (only ASCII letters, digits, "
       "\".\", \"_\" and \"-\" may name the user and the host)); the files on the board were not touched"},
      {"10.61.123.1", "backup-7", "deploy_restore_invalid",
       "refusing rollback: backup-7 is not the name of a calibration backup of the board (expected calib-backup-* or "
       "calibration.bak-*, as the backup list names them, or the backup's full path); the files on the board were not "
       "touched"},
      {"10.61.123.1", "/root/calib-backup-1/../../etc", "deploy_restore_invalid",
       "refusing rollback: /root/calib-backup-1/../../etc is not a calibration backup of the board (unexpected "
       "characters in its name); the files on the board were not touched"},
      {"x\"}", "/root/calib-backup-1", "deploy_no_board",
       "refusing rollback: x\"} is not a usable board address (it contains \"\"\" (only ASCII letters, digits, "
       "\".\", \"_\" and \"-\" may name the user and the host)); the files on the board were not touched"},
  };
  auto t = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board_host + " " + c.restore_backup);
    request.board_host = c.board_host;
    request.restore_backup = c.restore_backup;
    // check_request returns the refusal before anything runs, and upload() gives the same message.
    auto early = t.check_request(request);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->code, c.code);
    EXPECT_EQ(early->message, c.message);
    auto r = t.upload(package, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(shell->calls.empty());
  // A named user and a suffixed backup with a trailing slash both pass the early check.
  request = {"admin@10.61.123.1", "/root/calib-backup-20250102-030405-1/", false, ""};
  EXPECT_FALSE(t.check_request(request));
}

TEST_F(TransportTest, OneUploadAtATime) {
  auto t = transport();
  // The slot is held until reset. While it is held, a plain upload is refused even as a dry run,
  // but an upload given that slot proceeds.
  auto slot = t.try_claim();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(t.try_claim());
  request.dry_run = true;
  auto r = t.upload(package, request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "deploy_deploying");
  EXPECT_TRUE(t.upload(*slot, package, request));
  slot.reset();
  EXPECT_TRUE(t.upload(package, request));
}

TEST_F(TransportTest, RelinkFailureIsOnlyALine) {
  // Blank board host on Linux: discovery finds the board first, then the link does not come back in time.
  request = {"", "", false, "ORX1F2E3D4C5B6A7980"};
  const std::string up =
      R"([{"ifname":"usb0","addr_info":[{"family":"inet","local":"10.61.123.150","prefixlen":24}]}])";
  local->on_prefix("ip -j -d addr show", {ok(up), ok("[]")});
  local->on_prefix("ip -j -d link show", {ok("[]")});
  auto files = std::make_shared<test::MapFileReader>();
  files->files["/sys/class/net/usb0/device/../serial"] = "ORX1F2E3D4C5B6A7980";
  settings.host_kind = HostKind::linux_host;
  settings.relink_timeout_s = 3;
  DeployTransport t(settings, {shell, copy, local, files, clock,
                               std::make_shared<FixedVideoNodes>(std::vector<std::string>{"/dev/video0"}), nullptr});
  // A failed relink adds a line to the detail but does not fail an upload that was otherwise
  // confirmed.
  auto r = t.upload(package, request);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->target, "root@10.61.123.1");
  EXPECT_NE(r->detail.find("after the reload the host's NCM address could not be reconfigured (the confirmation "
                           "below may fail because of it): no USB NIC found"),
            std::string::npos)
      << r->detail;
}

TEST(Checksums, ParsingRules) {
  const std::string d(64, 'a');
  const std::string D(64, 'A');
  // Lines that are too short, blank or hold a 63-character digest add nothing, and the map ends
  // with exactly two names.
  auto m =
      parse_checksums(D + "  */staging/x/stereo_calib.ini\n" + std::string(63, 'b') + "  manifest.json\nshort\n\n" + d +
                      " *manifest.json\r\n" + std::string(64, 'c') + "  stereo_calib.ini\n");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["stereo_calib.ini"], std::string(64, 'c'));
  // The " *" marker and the trailing CR are accepted, and the key is the bare file name.
  EXPECT_EQ(m["manifest.json"], d);
  ScratchDir dir;
  test::write_file(dir.path() / "abc", "abc");
  // The expected value is the SHA-256 of the three bytes "abc" in lowercase hex.
  EXPECT_EQ(*local_sha256(dir.path() / "abc").text, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file yields no text rather than a digest.
  EXPECT_FALSE(local_sha256(dir.path() / "none").text);
}

}  // namespace
}  // namespace orx::station::deploy
