// The external command runners on real processes: outputs, exit codes, the time limit that kills the whole
// process group, readers that cannot be held up by a stray grandchild, and the text helpers.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <mutex>

#include "station/deploy/deploy_fixtures.h"
#include "board/command_runner.h"
#include "support/fixtures/wait_until.h"

namespace orx::station::deploy {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

bool process_alive(const std::string& pid_text) {
  if (pid_text.empty()) return false;
  return ::kill(std::stoi(pid_text), 0) == 0;
}

TEST(ShellQuote, SafeTextsStayBareOthersAreSingleQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"stereo-pipeline.service", "stereo-pipeline.service"},
      {"/opt/dravolune-q218/current/data/.deploy-20250101-000000",
       "/opt/dravolune-q218/current/data/.deploy-20250101-000000"},
      {"a%b+c,d-e.f/g:h=i@j_k", "a%b+c,d-e.f/g:h=i@j_k"},
      {"[v]orn_stereo_depth_live", "'[v]orn_stereo_depth_live'"},
      {"/root/my backup", "'/root/my backup'"},
      {"it's", "'it'\\''s'"},
      {"$(reboot)", "'$(reboot)'"},
      {"a;b", "'a;b'"},
      {"\xC3\xA9", "'\xC3\xA9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(FormatSeconds, WholeNumbersWithoutDecimalsOthersTrimmed) {
  const std::pair<double, std::string> cases[] = {{60.0, "60"},
                                                  {1.0, "1"},
                                                  {2.5, "2.5"},
                                                  {0.125, "0.125"},
                                                  {0.1, "0.1"},
                                                  {30, "30"},
                                                  {1e300, "9223372036854775807"},
                                                  {std::nan(""), "0"},
                                                  {0.0, "0"},
                                                  {2.0005, "2.001"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(format_seconds(in), want) << in;
}

TEST(OutputSummary, ErrorFirstThenOutputFirstLineOnly) {
  EXPECT_EQ(output_summary({"", "", 1}), "(no output)");
  EXPECT_EQ(output_summary({"  \n", " \t", 1}), "(no output)");
  EXPECT_EQ(output_summary({"first\nsecond\n", "", 1}), "first");
  EXPECT_EQ(output_summary({"out", "\n  err one\nerr two", 1}), "err one");
}

TEST(ArgumentVectors, SshAndScpEndTheirOptionsBeforeTheOperands) {
  EXPECT_EQ(ssh_argv("root@10.1.2.1", "ls -1 /root", false),
            (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", "root@10.1.2.1",
                                      "ls -1 /root"}));
  EXPECT_EQ(ssh_argv("root@10.1.2.1", "systemctl restart stereo-pipeline.service", true).back(),
            "printf '\\n' || exit 1; nohup sh -c 'systemctl restart stereo-pipeline.service' "
            ">/tmp/station_capture_mode.log 2>&1 &");
  EXPECT_EQ(scp_argv("root@10.1.2.1", "/pkg/stereo_calib.ini", "/opt/x/stereo_calib.ini"),
            (std::vector<std::string>{"scp", "-q", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--",
                                      "/pkg/stereo_calib.ini", "root@10.1.2.1:/opt/x/stereo_calib.ini"}));
  // A relative local path with a colon before its first slash would be read as a remote one.
  EXPECT_EQ(scp_argv("root@h", "run:1/stereo_calib.ini", "/x")[7], "./run:1/stereo_calib.ini");
  EXPECT_EQ(scp_argv("root@h", "/abs/run:1/f", "/x")[7], "/abs/run:1/f");
}

TEST(RunCommand, CapturesBothStreamsAndTheExitCode) {
  auto out = run_command({"sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 7"}, 30, "sh");
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, "err\n");
  EXPECT_EQ(out.status, 7);

  // Standard input is the null device: a reader sees its end at once.
  out = run_command({"sh", "-c", "cat; echo done"}, 30, "sh");
  EXPECT_EQ(out.stdout_text, "done\n");

  // Invalid UTF-8 becomes U+FFFD.
  out = run_command({"printf", "a\\377b"}, 30, "printf");
  EXPECT_EQ(out.stdout_text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(RunCommand, ProgramsThatCannotRun) {
  auto out = run_command({}, 30, "ssh");
  EXPECT_EQ(out.status, 127);
  EXPECT_EQ(out.stderr_text, "cannot run ssh: the command is empty");

  out = run_command({"orx-no-such-program-anywhere"}, 30, "orx-no-such-program-anywhere");
  EXPECT_EQ(out.status, 127);
  EXPECT_EQ(
      out.stderr_text,
      "cannot run orx-no-such-program-anywhere: No such file or directory (is it not installed, or not on PATH?)");
  EXPECT_EQ(out.stdout_text, "");
}

TEST(RunCommand, LargeOutputOnBothStreamsNeverBlocks) {
  auto out = run_command(
      {"sh", "-c", "head -c 3000000 /dev/zero | tr '\\0' a; head -c 3000000 /dev/zero | tr '\\0' b >&2"}, 120, "sh");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stdout_text.size(), 3000000u);
  EXPECT_EQ(out.stderr_text.size(), 3000000u);
}

TEST(RunCommand, TimeLimitKillsTheWholeGroupAndKeepsTheOutputSoFar) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The child starts a grandchild in its group and both would outlive the limit; the grandchild ignores
  // SIGTERM, so only a forced kill of the group ends it.
  const std::string script =
      fmt::format("echo started; (trap '' TERM; sleep 300) & echo $! > {}; wait", pid_file.string());
  auto out = run_command({"sh", "-c", script}, 0.5, "ssh");
  EXPECT_EQ(out.status, 124);
  EXPECT_EQ(out.stderr_text, "ssh timed out (0.5s)");
  EXPECT_EQ(out.stdout_text, "started\n");
  const std::string grandchild(trim(read_file(pid_file)));
  ASSERT_FALSE(grandchild.empty());
  // Killed with the group; it may linger as a zombie of init for a moment, which kill(0) still sees, so
  // wait for it to be reaped rather than assume.
  orx::test::wait_until([&] {
    if (!process_alive(grandchild)) return true;
    std::string stat = read_file("/proc/" + grandchild + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  });
  std::string stat = read_file("/proc/" + grandchild + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;

  // A limit that is not a positive finite number counts as zero.
  out = run_command({"sleep", "30"}, std::nan(""), "sleep");
  EXPECT_EQ(out.status, 124);
  EXPECT_EQ(out.stderr_text, "sleep timed out (0s)");
}

TEST(RunCommand, AStrayThatKeepsThePipeOpenCannotHoldTheCallerUp) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "stray";
  // The stray leaves the process group (setsid) and keeps standard output open; the program itself ends.
  const std::string script =
      fmt::format("setsid sh -c 'echo $$ > {}; exec sleep 300' & sleep 0.2; echo finished", pid_file.string());
  auto out = run_command({"sh", "-c", script}, 60, "sh");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.stdout_text, "finished\n");
  const std::string stray(trim(read_file(pid_file)));
  if (!stray.empty()) ::kill(std::stoi(stray), SIGKILL);
}

// What /proc says of a process at the moment its group is signalled: empty once it has been reaped.
std::string leader_state(int pgid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pgid));
  const auto close = stat.rfind(") ");
  return close == std::string::npos ? std::string() : stat.substr(close + 2, 1);
}

TEST(RunCommand, AGroupIsSignalledOnlyWhileItsLeaderIsUnreaped) {
  // A reaped leader's pid, which is its group's id, can be handed to a new process and group at any moment;
  // the runner must keep the leader as a zombie until it has dealt with the group. Both paths that signal:
  // a program that ended while a member of its group keeps the pipe open, and a time-out.
  std::vector<std::string> states;
  CommandGroups groups([&states](int pgid) { states.push_back(leader_state(pgid)); });
  const std::pair<std::vector<std::string>, double> cases[] = {
      {{"sh", "-c", "sleep 300 & echo done"}, 60},
      {{"sh", "-c", "sleep 300 & wait"}, 0.2},
  };
  for (const auto& [argv, limit] : cases) {
    SCOPED_TRACE(argv.back());
    states.clear();
    run_command(argv, limit, "sh", &groups);
    ASSERT_FALSE(states.empty());
    for (const auto& state : states) EXPECT_FALSE(state.empty()) << "the leader was reaped already";
  }
}

// A program on its way out ends the commands still running (and what they started), and every command
// started after that, until the groups are reopened.
TEST(CommandGroups, EndingKillsTheRunningGroupsAndLaterOnesUntilReopened) {
  ScratchDir dir;
  const auto pid_file = dir.path() / "grandchild";
  std::vector<std::string> states;
  std::mutex states_mutex;
  CommandGroups groups([&](int pgid) {
    std::lock_guard held(states_mutex);
    states.push_back(leader_state(pgid));
  });
  const std::string script = fmt::format("(trap '' TERM; sleep 300) & echo $! > {}.part && mv {}.part {}; wait",
                                         pid_file.string(), pid_file.string(), pid_file.string());
  auto running = std::async(std::launch::async, [&] { return run_command({"sh", "-c", script}, 600, "ssh", &groups); });
  orx::test::wait_until([&] { return fs::exists(pid_file); });
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(groups.end_all(), 1u);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(running.get().status, 128 + SIGKILL);
  const std::string grandchild(trim(read_file(pid_file)));
  orx::test::wait_until([&] { return !process_alive(grandchild) || leader_state(std::stoi(grandchild)) == "Z"; });
  EXPECT_TRUE(!process_alive(grandchild) || leader_state(std::stoi(grandchild)) == "Z");

  // Ended: a new command is killed as it starts; reopened: commands run again.
  EXPECT_TRUE(groups.ended());
  EXPECT_EQ(run_command({"sh", "-c", "sleep 300"}, 600, "ssh", &groups).status, 128 + SIGKILL);
  groups.reopen();
  EXPECT_EQ(run_command({"sh", "-c", "echo back"}, 60, "ssh", &groups).stdout_text, "back\n");
  std::lock_guard held(states_mutex);
  ASSERT_FALSE(states.empty());
  for (const auto& state : states) EXPECT_FALSE(state.empty()) << "the leader was reaped already";
}

TEST(Runners, VideoNodesAndFiles) {
  ScratchDir dir;
  for (const char* name : {"video2", "video10", "media0", "video0"}) write_file(dir.path() / name, "");
  EXPECT_EQ(DevVideoNodes(dir.path()).list(),
            (std::vector<std::string>{(dir.path() / "video0").string(), (dir.path() / "video10").string(),
                                      (dir.path() / "video2").string()}));
  EXPECT_TRUE(DevVideoNodes(dir.path() / "no-dev").list().empty());

  write_file(dir.path() / "serial", "ORX0000000000000001\n");
  write_file(dir.path() / "binary", "\xff\xfe");
  SystemFileReader files;
  EXPECT_EQ(*files.read_text(dir.path() / "serial").text, "ORX0000000000000001\n");
  EXPECT_FALSE(files.read_text(dir.path() / "binary").text);
  EXPECT_EQ(files.read_text_or_empty(dir.path() / "binary"), "");
  EXPECT_FALSE(files.read_text(dir.path() / "missing").text);

  SystemClock clock;
  const auto before = clock.now();
  clock.sleep(-1);
  clock.sleep(std::nan(""));
  EXPECT_GE(clock.now(), before);
}

}  // namespace
}  // namespace orx::station::deploy