// The program's way out on the simulated station. The unattended mode as a rig runs it: a run that
// outlives its time-out, a stop signal during the run, standard output read by a reader that quits; each
// time the run is stopped before the process ends (the arm back at its park counts, a "cancelled" run
// manifest) and the exit code is the mode's. A stop signal during a run started from the front end does
// the same. Also the start-up with standard descriptors closed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <cstring>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "station/servo_sim_process.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"
#include "support/program/child_process.h"
#include "support/program/launched_program.h"

extern char** environ;

namespace orx::autorun::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kSerial = "ORX0000000000000001";
const std::string kParkCounts = "counts = [2043, 2092, 1195, 1250, 2000, 1200]";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The simulated station with the unattended mode's switch on: the arm starts away from its park counts
// and moves at its real speed, so a run is still moving when it is stopped.
class UnattendedStation {
 public:
  // `arm_flags`: more flags of the arm's simulator (a faster arm).
  explicit UnattendedStation(std::vector<std::string> arm_flags = {}) {
    fs::create_directories(bus() / "station");
    fs::create_directories(root() / "home");
    fs::create_directories(root() / "station");
    fs::copy_file(ORX_SOURCE_DIR "/scripts/config.trovik.toml", root() / "station/station.toml");
    std::vector<std::string> args{"--name",       "trovik-arm",
                                  "--state-file", (bus() / "station/arm-state.toml").string(),
                                  "--positions",  "2048,2048,2048,2048,2048,1200"};
    args.insert(args.end(), arm_flags.begin(), arm_flags.end());
    arm_.emplace(args, bus());
    started_ = !arm_->first_line().empty();
    scratch_.write("bus/" + kSerial + ".toml", "[target]\narm_state = \"station/arm-state.toml\"\n");
  }

  bool started() const { return started_; }
  fs::path root() const { return scratch_.path(); }
  fs::path bus() const { return scratch_.path() / "bus"; }

  orx::test::ChildSpawn program(std::vector<std::string> env) const {
    orx::test::ChildSpawn spawn;
    spawn.argv = {ORX_PROGRAM_PATH, "--port", "0", "--no-window"};
    spawn.cwd = root();
    spawn.drop_env = {"VELNOR_", "ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_"};
    spawn.env = {"VELNOR_CORVEL_AUTORUN=1", "VELNOR_CORVEL_AUTORUN_SERIAL=" + kSerial,
                 "VELNOR_STATION_CONFIG=" + (root() / "station/station.toml").string(), "ORX_SIM_DIR=" + bus().string(),
                 "HOME=" + (root() / "home").string()};
    spawn.env.insert(spawn.env.end(), env.begin(), env.end());
    return spawn;
  }

  // The manifests of the run folders under the output root.
  std::vector<json> manifests() const {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "out/station", ec)) {
      const fs::path manifest = entry.path() / "run_manifest.json";
      if (fs::exists(manifest)) out.push_back(json::parse(read_all(manifest), nullptr, false));
    }
    return out;
  }

  std::string arm_state() const { return read_all(bus() / "station/arm-state.toml"); }

  // The arm's controller hangs (it neither answers nor moves) until `resume_arm`, which the station's end
  // does too, so that the simulator can be stopped.
  void hang_arm() { hung_ = ::kill(arm_->pid(), SIGSTOP) == 0; }
  void resume_arm() {
    if (hung_) ::kill(arm_->pid(), SIGCONT);
    hung_ = false;
  }
  ~UnattendedStation() { resume_arm(); }

 private:
  station::test::ScratchDir scratch_;
  std::optional<station::test::ServoSimProcess> arm_;
  bool started_ = false;
  bool hung_ = false;
};

struct Ending {
  int status = -1;
  std::vector<std::string> lines;
  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  bool has(const std::string& start) const {
    for (const auto& l : lines)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }
};

// Reads the program's lines until `line_starts` arrives, then does `then` (close the output, send a
// signal); reads on to the end while the output is open.
Ending run_until(orx::test::ChildProcess& child, const std::string& line_starts,
                 const std::function<void(orx::test::ChildProcess&)>& then) {
  Ending end;
  bool done = false;
  while (auto line = child.read_line()) {
    end.lines.push_back(*line);
    if (!done && line->rfind(line_starts, 0) == 0) {
      done = true;
      then(child);
    }
  }
  end.status = orx::test::exit_status(child.stop(0));
  return end;
}

void expect_run_stopped(const UnattendedStation& station, const std::string& what) {
  const auto manifests = station.manifests();
  ASSERT_EQ(manifests.size(), 1u) << what << ": one run folder with its manifest";
  EXPECT_EQ(manifests[0].value("status", ""), "cancelled") << what << ": " << manifests[0].dump(1);
  EXPECT_NE(station.arm_state().find(kParkCounts), std::string::npos)
      << what << ": the arm is not back at its park counts:\n"
      << station.arm_state();
}

// The program spawned with `args` and only `env`, its descriptors arranged by `arrange`; its pid.
pid_t spawn_program(std::vector<std::string> args, std::vector<std::string> env,
                    const std::function<void(posix_spawn_file_actions_t&)>& arrange) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  arrange(actions);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return orx::test::exit_status(status);
}

const std::string kSentStart = "[autorun] sent \"start\": ";
const std::string kStoppedRun = "[autorun] stopped the calibration run before exiting: ";

TEST(AutorunExit, ARunPastItsTimeOutIsStoppedBeforeTheExitWhetherOrNotAnyoneReads) {
  for (const bool reader_quits : {false, true}) {
    const std::string what = reader_quits ? "the reader quits after the start" : "the output read to its end";
    UnattendedStation station;
    ASSERT_TRUE(station.started());
    orx::test::ChildProcess child(station.program({"VELNOR_CORVEL_AUTORUN_TIMEOUT_S=3"}));
    ASSERT_TRUE(child.started());
    // A reader that quits (a pipe into `head -1`): every later console line meets a closed pipe.
    const Ending end = run_until(child, kSentStart, [&](orx::test::ChildProcess& c) {
      if (reader_quits) c.close_output();
    });
    EXPECT_EQ(end.status, 6) << what << "\n" << end.all();
    if (!reader_quits) {
      EXPECT_TRUE(end.has("[autorun] the whole run timed out (3s): ")) << end.all();
      EXPECT_TRUE(end.has(kStoppedRun)) << end.all();
    }
    expect_run_stopped(station, what);
  }
}

TEST(AutorunExit, AStopSignalDuringTheRunStopsItAndEndsWithItsOwnCode) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string what = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    UnattendedStation station;
    ASSERT_TRUE(station.started());
    orx::test::ChildProcess child(station.program({}));
    ASSERT_TRUE(child.started());
    const Ending end = run_until(child, kSentStart, [&](orx::test::ChildProcess& c) { ::kill(c.pid(), signal); });
    EXPECT_EQ(end.status, 7) << what << "\n" << end.all();
    EXPECT_TRUE(
        end.has("[autorun] the program was told to stop during the run: stopping the run and exiting (exit "
                "code 7)"))
        << end.all();
    EXPECT_TRUE(end.has(kStoppedRun)) << end.all();
    expect_run_stopped(station, what);
  }
}

// An arm whose controller hangs during the run (the simulator stopped with SIGSTOP: no answer, no move)
// cannot be parked. Whether the program was told to stop or the run outlived its time-out, the run is
// stopped through the station's own stop, its manifest says that the arm was not parked, and the exit code
// is 8, as the program's own exit gives for the same arm: a rig that reads only the code learns it.
TEST(AutorunExit, AnArmThatHangsInTheRunEndsTheModeWithTheUnsettledCode) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string hang_at;  // the line at which the arm hangs
    bool signal;          // then SIGTERM; else the run's time-out ends the mode
    int mode_code;        // the mode's own code, which the way out overrides
  };
  const Case cases[] = {
      {"SIGTERM at pose 3", {}, "[autorun] progress: Pose 3/", true, 7},
      // The time-out counts from the session's opening; the arm hangs once the run has started.
      {"the run's time-out", {"VELNOR_CORVEL_AUTORUN_TIMEOUT_S=10"}, kSentStart, false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnattendedStation station({"--time-scale", "0.2"});
    ASSERT_TRUE(station.started());
    orx::test::ChildProcess child(station.program(c.env));
    ASSERT_TRUE(child.started());
    const Ending end = run_until(child, c.hang_at, [&](orx::test::ChildProcess& program) {
      station.hang_arm();
      if (c.signal) ::kill(program.pid(), SIGTERM);
    });
    station.resume_arm();
    EXPECT_EQ(end.status, 8) << end.all();
    EXPECT_TRUE(end.has(c.signal ? "[autorun] the program was told to stop during the run: stopping the run and "
                                   "exiting (exit code 7)"
                                 : "[autorun] the whole run timed out (10s): exiting without finishing this run"))
        << end.all();
    // Where the stop left the arm, in its words.
    EXPECT_TRUE(end.has("[autorun] stopped the calibration run before exiting, but the arm was not ") ||
                end.has("[autorun] the calibration run did not stop within "))
        << end.all();
    ASSERT_FALSE(end.lines.empty());
    EXPECT_EQ(end.lines.back(), "[autorun] the way out left work unsettled (see above): exiting with code 8, not " +
                                    std::to_string(c.mode_code))
        << end.all();
    const auto manifests = station.manifests();
    ASSERT_EQ(manifests.size(), 1u) << end.all();
    EXPECT_EQ(manifests[0].value("status", ""), "cancelled") << manifests[0].dump(1);
    EXPECT_NE(manifests[0].value("arm", "parked"), "parked") << manifests[0].dump(1);
  }
}

// A recording the user started meanwhile whose file could not be written (here it reaches the
// program's file-size limit with its first frame set) is said at the exit, with the partial file it
// left, instead of passing as finished.
TEST(AutorunExit, ARecordingThatFailedIsSaidAtTheExit) {
  UnattendedStation station;
  ASSERT_TRUE(station.started());
  orx::test::ChildProcess child(station.program({}));
  ASSERT_TRUE(child.started());
  // Room for the recording's start, far too little for a frame set with its point cloud.
  constexpr rlim_t kLimit = 1u << 20;
  const rlimit limit{kLimit, kLimit};
  ASSERT_EQ(::prlimit(child.pid(), RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

  const fs::path recording = station.root() / "during-the-run.mcap";
  std::optional<orx::test::ProgramUrl> url;
  std::optional<std::string> session;
  json reply = json::object();
  bool run_started = false, signalled = false;
  Ending end;
  // The user records once the session is open (again with each line until its first frame set is there);
  // the signal comes once both the recording and the run have started.
  while (auto line = child.read_line()) {
    end.lines.push_back(*line);
    std::smatch m;
    if (line->starts_with("http://"))
      if (auto printed = orx::test::parse_program_url(*line)) url = printed;
    if (std::regex_search(*line, m, std::regex(R"(^\[autorun\] strict frame-set session open: session=(\d+) )")))
      session = m[1].str();
    run_started |= line->starts_with(kSentStart);
    if (url && session && reply.value("status", 0) != 200) {
      httplib::Client client("127.0.0.1", url->port);
      client.set_bearer_token_auth(url->token);
      const json args = {
          {"request", {{"sessionId", *session}, {"serial", kSerial}, {"destination", recording.string()}}}};
      auto res = client.Post("/ipc/start_recording", args.dump(), "application/json");
      reply = res ? json{{"status", res->status}, {"body", res->body}} : json{{"status", 0}};
      ASSERT_TRUE(reply["status"] == 200 || reply.dump().find("RECORDING_FRAME_SET_UNAVAILABLE") != std::string::npos)
          << reply.dump();
    }
    if (!signalled && run_started && reply.value("status", 0) == 200) {
      signalled = true;
      ::kill(child.pid(), SIGTERM);
    }
  }
  end.status = orx::test::exit_status(child.stop(0));
  ASSERT_TRUE(signalled) << end.all();
  EXPECT_EQ(end.status, 7) << end.all();
  EXPECT_TRUE(end.has(kStoppedRun)) << end.all();

  // The write that failed cut the file back to its last whole chunk: it is published under its name, and
  // the line says why the recording ended and where what it holds is.
  const std::string said = "[autorun] the running recording could not be finished: [RECORDING_WORKER_FAILED] ";
  bool named = false;
  for (const auto& l : end.lines)
    named |= l.starts_with(said) && l.find("File too large") != std::string::npos &&
             l.ends_with("; what was recorded up to it is saved at " + recording.string());
  EXPECT_TRUE(named) << end.all();
  EXPECT_TRUE(fs::exists(recording));
  EXPECT_FALSE(fs::exists(recording.string() + ".part"));
}

TEST(AutorunExit, AStopSignalDuringARunOfTheFrontEndStopsItBeforeTheProgramEnds) {
  UnattendedStation station;
  ASSERT_TRUE(station.started());
  orx::test::LaunchedProgram program(
      orx::test::ProgramLaunch{.program = ORX_PROGRAM_PATH,
                               .sim_dir = station.bus(),
                               .home = station.root() / "home",
                               .env = {"VELNOR_STATION_CONFIG=" + (station.root() / "station/station.toml").string()},
                               .work_dir = station.root()});
  ASSERT_NE(program.port(), 0);
  auto [opened, session] = program.call("start_live_session", {{"request",
                                                                {{"serial", kSerial},
                                                                 {"primaryStreamId", 1},
                                                                 {"primaryProfileIndex", 0},
                                                                 {"leftProfileIndex", 1},
                                                                 {"rightProfileIndex", 2}}}});
  ASSERT_EQ(opened, 200) << session;
  // The station is running once "start" is answered.
  auto [started, reply] = program.call("station_command", {{"name", "start"}, {"args", json::object()}});
  ASSERT_EQ(started, 200) << reply;
  ASSERT_EQ(json::parse(reply, nullptr, false).value("ok", false), true) << reply;

  EXPECT_EQ(program.stop(SIGTERM), 0);
  expect_run_stopped(station, "a run of the front end");
}

// Standard descriptors the parent left closed stay taken by the null device, so no file the program
// opens later (the arm's serial port, a configuration) becomes its standard output.
TEST(AutorunExit, ClosedStandardDescriptorsAreOpenedOnTheNullDeviceAtStartUp) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}, {2}}) {
    std::string what = "closed:";
    for (int fd : closed) what += " " + std::to_string(fd);
    UnattendedStation station;
    ASSERT_TRUE(station.started());
    const fs::path token = station.root() / "token";
    // Not the unattended mode: the program serves on, so its descriptors can be looked at.
    const pid_t pid = spawn_program(
        {ORX_PROGRAM_PATH, "--port", "0", "--no-window", "--token-file", token.string()},
        {"VELNOR_STATION_CONFIG=" + (station.root() / "station/station.toml").string(),
         "ORX_SIM_DIR=" + station.bus().string(), "HOME=" + (station.root() / "home").string(), "PATH=/usr/bin:/bin"},
        [&](posix_spawn_file_actions_t& actions) {
          for (int fd : closed) posix_spawn_file_actions_addclose(&actions, fd);
        });
    ASSERT_GT(pid, 0) << what;

    // Serving (the token written) means the station source has opened the arm's port by now.
    const bool serving = orx::test::wait_until([&] { return fs::exists(token) && fs::file_size(token) > 0; });
    std::string held[3];
    for (int fd = 0; fd < 3; ++fd) {
      std::error_code ec;
      held[fd] = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
    }
    ::kill(pid, SIGTERM);
    const int status = wait_for_exit(pid);
    ASSERT_TRUE(serving) << what;
    for (int fd : closed) EXPECT_EQ(held[fd], "/dev/null") << what << ": descriptor " << fd;
    EXPECT_EQ(status, 0) << what;
  }
}

// Standard output on a pipe whose reader is gone before the program writes a line: the mode's own exit
// code (3 on the stub station), not the 141 of SIGPIPE.
TEST(AutorunExit, AReaderThatIsGoneDoesNotDecideTheExitCode) {
  station::test::ScratchDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const pid_t pid = spawn_program({ORX_PROGRAM_PATH, "--port", "0", "--no-window"},
                                  {"VELNOR_CORVEL_AUTORUN=1", "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"},
                                  [&](posix_spawn_file_actions_t& actions) {
                                    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
                                    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
                                  });
  ::close(ends[1]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_exit(pid), 3);
}

}  // namespace
}  // namespace orx::autorun::test
