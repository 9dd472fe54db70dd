// scripts/sim-station.sh as a user runs it: folders given relative to the caller's folder, a bus that
// already has the camera left exactly as it was, a stale orx-servo-sim brought up to date through the
// cmake build, a stop signal that reaches the command and still cleans the bus, Ctrl-C in the terminal
// that reaches the command once but not the arm, a second Ctrl-C that does not cut the clean-up short,
// and the board beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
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

// A program run as a user runs it from a shell: the session leader and foreground process group of a
// terminal of its own, so Ctrl-C typed on that terminal goes to the whole foreground group.
class TerminalSession {
 public:
  TerminalSession(const std::vector<std::string>& argv, const fs::path& cwd) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave = ::ptsname(master_);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
      for (int std_fd : {0, 1, 2}) ::dup2(fd, std_fd);
      ::unsetenv("ORX_SIM_DIR");
      ::unsetenv("VELNOR_STATION_CONFIG");
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~TerminalSession() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(-pid_, SIGKILL);  // the script, its command and whatever they started in the group
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  pid_t pid() const { return pid_; }
  pid_t foreground_group() const { return ::tcgetpgrp(master_); }
  void type(const std::string& keys) { [[maybe_unused]] auto n = ::write(master_, keys.data(), keys.size()); }

  // Everything the terminal showed until `wanted` appeared `times` times (true) or the output ended (false).
  bool read_until(const std::string& wanted, size_t times = 1) {
    auto count = [&] {
      size_t n = 0;
      for (size_t at = seen_.find(wanted); at != std::string::npos; at = seen_.find(wanted, at + wanted.size())) ++n;
      return n;
    };
    while (count() < times) {
      pollfd readable{master_, POLLIN, 0};
      if (::poll(&readable, 1, 60'000) != 1) return false;
      char buf[512];
      const ssize_t got = ::read(master_, buf, sizeof buf);
      if (got <= 0) return false;
      seen_.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

  int wait() {
    if (status_ < 0) {
      // Drained meanwhile, so a child that still writes never blocks on a full terminal.
      while (::waitpid(pid_, &status_, WNOHANG) == 0) {
        pollfd readable{master_, POLLIN, 0};
        if (::poll(&readable, 1, 50) == 1) {
          char buf[512];
          const ssize_t got = ::read(master_, buf, sizeof buf);
          if (got > 0) seen_.append(buf, static_cast<size_t>(got));
        }
      }
    }
    return status_;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string seen_;
};

// Field `index` (1-based, as proc(5) counts) of /proc/<pid>/stat, or empty when the process is gone.
std::string stat_field(pid_t pid, int index) {
  const std::string stat = orx::station::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= index && rest >> field; ++i) {}
  return field;
}

// The child of `parent` running `comm`, or -1.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string head = orx::station::test::read_file(entry.path() / "stat");
    if (head.find("(" + comm + ")") != std::string::npos && stat_field(pid, 4) == std::to_string(parent)) return pid;
  }
  return -1;
}

// Ctrl-C in the terminal goes to the command (a program that parks the arm on it) but not to the arm:
// the arm still serves while the command winds down, and the script stops it only after the command.
// The command gets one stop signal for one Ctrl-C: a second would make the program say that it is still
// winding down, as for a second press.
TEST(SimStationScript, CtrlCInTheTerminalReachesTheCommandOnceButNotTheArm) {
  ScratchDir caller;
  const fs::path go = caller.path() / "go";
  TerminalSession terminal(
      // Perl sets its handlers whatever the shell left ignored, as the program does (a shell would keep the
      // SIGINT that a background command is started with ignored).
      {"/bin/bash", kScript.string(), "--dir", "bus", "--servo-sim", ORX_SERVO_SIM_PATH, "--", "/usr/bin/perl", "-e",
       "$| = 1; $SIG{INT} = sub { print \"command-stopping-INT\\n\" }; "
       "$SIG{TERM} = sub { print \"command-stopping-TERM\\n\" }; print \"command-ready\\n\"; "
       "for (1 .. 1200) { last if -e $ARGV[0]; select(undef, undef, undef, 0.05); } print \"command-done\\n\";",
       go.string()},
      caller.path());
  ASSERT_GT(terminal.pid(), 0);
  ASSERT_TRUE(terminal.read_until("command-ready")) << terminal.seen();
  const pid_t arm = child_named(terminal.pid(), "orx-servo-sim");
  ASSERT_GT(arm, 0) << terminal.seen();
  // An arm that a failed check leaves behind outside the terminal's group is ended here.
  struct EndArm {
    pid_t pid;
    ~EndArm() {
      if (fs::exists("/proc/" + std::to_string(pid) + "/stat")) ::kill(pid, SIGKILL);
    }
  } end_arm{arm};
  terminal.type("\x03");
  // The script passes the stop on as SIGTERM; by then the terminal's own SIGINT, had it reached the
  // command too, has long been delivered, so its line shows before the command ends.
  ASSERT_TRUE(terminal.read_until("command-stopping-TERM")) << terminal.seen();
  // The arm is outside the terminal's group and still runs.
  EXPECT_NE(stat_field(arm, 5), std::to_string(terminal.foreground_group()));
  const std::string state = stat_field(arm, 3);
  EXPECT_TRUE(state == "S" || state == "R") << "arm state " << state;
  caller.write("go", "");
  EXPECT_EQ(orx::test::exit_status(terminal.wait()), 0) << terminal.seen();
  EXPECT_NE(terminal.seen().find("command-done"), std::string::npos) << terminal.seen();
  EXPECT_EQ(terminal.seen().find("command-stopping-INT"), std::string::npos)
      << "one Ctrl-C reached the command twice:\n"
      << terminal.seen();
  // Ended and reaped by the script once the command was done.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(arm) + "/stat"));
  EXPECT_EQ(names_in(caller.path() / "bus"), std::set<std::string>{});
}

// Ctrl-C pressed again while the script cleans up (here: while an arm takes its time to end) does not
// end the script half-way: the arm is still waited for and the bus is left empty.
TEST(SimStationScript, CtrlCDuringTheCleanUpDoesNotCutItShort) {
  ScratchDir caller;
  const fs::path arm_go = caller.path() / "arm-go";
  // An arm that reports a terminal, then on SIGTERM says so and ends only once the test lets it.
  caller.write("slow-arm",
               "#!/bin/sh\n"
               "echo /dev/pts/slow-arm\n"
               "stopping=0\n"
               "trap 'stopping=1' TERM\n"
               "while [ $stopping = 0 ]; do sleep 0.05; done\n"
               "echo arm-stopping >&2\n"
               "i=0; while [ ! -e '" +
                   arm_go.string() + "' ] && [ $i -lt 1200 ]; do i=$((i+1)); sleep 0.05; done\n");
  ASSERT_EQ(::chmod((caller.path() / "slow-arm").c_str(), 0755), 0);
  TerminalSession terminal({"/bin/bash", kScript.string(), "--dir", "bus", "--servo-sim",
                            (caller.path() / "slow-arm").string(), "--", "/bin/sh", "-c",
                            "trap 'exit 0' TERM; echo command-ready; i=0; while [ $i -lt 1200 ]; do i=$((i+1)); "
                            "sleep 0.05; done"},
                           caller.path());
  ASSERT_GT(terminal.pid(), 0);
  ASSERT_TRUE(terminal.read_until("command-ready")) << terminal.seen();
  terminal.type("\x03");
  ASSERT_TRUE(terminal.read_until("arm-stopping")) << terminal.seen();
  terminal.type("\x03");
  // The terminal echoes a Ctrl-C once it has sent its SIGINT: the second press has reached the script
  // before the arm may end.
  ASSERT_TRUE(terminal.read_until("^C", 2)) << terminal.seen();
  caller.write("arm-go", "");
  const int status = terminal.wait();
  EXPECT_TRUE(WIFEXITED(status)) << "the script was ended by signal " << WTERMSIG(status) << "\n" << terminal.seen();
  EXPECT_EQ(orx::test::exit_status(status), 0) << terminal.seen();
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
