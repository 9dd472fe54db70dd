// The program itself, started with --no-window on the simulated camera and driven over its loopback
// bridge: the printed URL and token file, the security checks, the device-change epoch rising when a
// camera is plugged into ORX_SIM_DIR, the library failing to start, a clean exit on SIGTERM whichever
// thread the signal lands on, whatever client keeps its connection open and however early the signal
// comes, and a token file that is not a regular file.
#include <gtest/gtest.h>

#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/program/child_process.h"
#include "support/program/launched_program.h"
#include "support/fixtures/scratch_dir.h"
#include "support/fixtures/wait_until.h"

namespace {

namespace fs = std::filesystem;

// The program on the scratch folder's simulated cameras, writing its token where the test reads it.
class Program : public orx::test::LaunchedProgram {
 public:
  Program(const fs::path& sim_dir, const fs::path& token_file)
      : LaunchedProgram(
            {.program = ORX_PROGRAM_PATH, .sim_dir = sim_dir, .extra_args = {"--token-file", token_file.string()}}) {}
};

// A scratch folder with an empty folder of simulated cameras in it.
struct TempDir : orx::test::ScratchDir {
  explicit TempDir(const std::string& name) : ScratchDir(name) { fs::create_directories(path() / "sim"); }
};

using orx::test::read_file;

httplib::Result post(int port, const std::string& command, const httplib::Headers& headers) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30, 0);
  return cli.Post(("/ipc/" + command).c_str(), headers, "{}", "application/json");
}

TEST(Program, ServesTheEpochAndRaisesItWhenACameraIsPlugged) {
  TempDir dir("orx-program");
  Program program(dir.path() / "sim", dir.path() / "token");
  ASSERT_GT(program.port(), 0) << "no URL printed: " << program.url();
  auto token = read_file(dir.path() / "token");
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(program.url(), "http://127.0.0.1:" + std::to_string(program.port()) + "/?token=" + token);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};

  auto epoch = post(program.port(), "get_device_change_epoch", auth);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->status, 200);
  EXPECT_EQ(epoch->body, "\"0\"");

  // The security checks hold on the real program too.
  auto no_token = post(program.port(), "get_device_change_epoch", {});
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto foreign_host = post(program.port(), "get_device_change_epoch",
                           {{"Authorization", "Bearer " + token}, {"Host", "attacker.example"}});
  ASSERT_TRUE(foreign_host);
  EXPECT_EQ(foreign_host->status, 403);
  auto foreign_origin = post(program.port(), "get_device_change_epoch",
                             {{"Authorization", "Bearer " + token}, {"Origin", "http://attacker.example"}});
  ASSERT_TRUE(foreign_origin);
  EXPECT_EQ(foreign_origin->status, 403);

  std::ofstream(dir.path() / "sim" / "ORX00000000000000AB.toml") << "";
  std::string body;
  bool answered = true;
  orx::test::wait_until(
      [&] {
        auto r = post(program.port(), "get_device_change_epoch", auth);
        answered = static_cast<bool>(r);
        if (answered) body = r->body;
        return !answered || body != "\"0\"";
      },
      orx::test::PollEvery{std::chrono::milliseconds(50)});
  ASSERT_TRUE(answered);
  EXPECT_EQ(body, "\"1\"");
  EXPECT_EQ(program.stop(), 0);
}

TEST(Program, StartsAndServesWhenTheLibraryCannotStart) {
  TempDir dir("orx-program-nolib");
  std::ofstream(dir.path() / "sim" / ".enumeration-fails") << "";
  Program program(dir.path() / "sim", dir.path() / "token");
  ASSERT_GT(program.port(), 0);
  auto token = read_file(dir.path() / "token");
  auto epoch = post(program.port(), "get_device_change_epoch", {{"Authorization", "Bearer " + token}});
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->body, "\"0\"");
  EXPECT_EQ(program.stop(), 0);
}

// The bit of `signal_number` in one of the hexadecimal signal masks of /proc/<pid>/task/<tid>/status.
bool mask_has(const std::string& status, const std::string& field, int signal_number) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    return (std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal_number - 1)) & 1u;
  }
  ADD_FAILURE() << "no " << field << " in\n" << status;
  return false;
}

// Libraries start threads of their own while they load, before the program can block anything; a stop
// signal the kernel hands to such a thread must still reach the orderly tear-down, not the default action.
TEST(Program, EveryThreadTakesAStopSignalIntoTheTearDown) {
  TempDir dir("orx-program-signals");
  Program program(dir.path() / "sim", dir.path() / "token");
  ASSERT_GT(program.port(), 0);
  const fs::path tasks = "/proc/" + std::to_string(program.pid()) + "/task";
  int threads = 0;
  for (const auto& task : fs::directory_iterator(tasks)) {
    const std::string status = read_file(task.path() / "status");
    if (status.empty()) continue;  // the thread ended meanwhile
    ++threads;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_TRUE(mask_has(status, "SigBlk", signal_number) || mask_has(status, "SigCgt", signal_number))
          << "signal " << signal_number << " would end the program with its default action on thread "
          << task.path().filename() << ":\n"
          << status;
    }
  }
  EXPECT_GT(threads, 1);
  EXPECT_EQ(program.stop(SIGTERM), 0);
}

// A stop signal from the program's first moment ends it through its own stop with its own exit code, as a
// later one does: never by the signal's default action. On a busy machine the loader alone takes the better
// part of a second to map and link the program's libraries, and their initialisers follow. A library of
// the test's says when the process has started (the loader's audit module: before the libraries are
// mapped; a preloaded library: while they initialise) and holds the start until the signal has been sent.
TEST(Program, AStopSignalFromTheFirstMomentEndsThroughItsOwnStop) {
  TempDir dir("orx-program-early-signal");
  struct Case {
    std::string moment;
    std::string loaded_as;
    int signal_number;
  };
  for (const Case& c : {Case{"while the loader maps the libraries", "LD_AUDIT", SIGTERM},
                        Case{"while the loader maps the libraries", "LD_AUDIT", SIGINT},
                        Case{"while the loader maps the libraries", "LD_AUDIT", SIGHUP},
                        Case{"while the libraries initialise", "LD_PRELOAD", SIGTERM}}) {
    SCOPED_TRACE(c.moment + ", " + strsignal(c.signal_number));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);  // the program gets only its own end
    orx::test::ChildProcess child(
        {.argv = {ORX_PROGRAM_PATH, "--no-window", "--port", "0"},
         .drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_", "LD_AUDIT=", "LD_PRELOAD="},
         .env = {"ORX_SIM_DIR=" + (dir.path() / "sim").string(), c.loaded_as + "=" + ORX_START_PROBE_PATH,
                 "ORX_START_PROBE_FD=" + std::to_string(ends[1])}});
    ::close(ends[1]);
    ASSERT_TRUE(child.started());
    pollfd started{ends[0], POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(::poll(&started, 1, static_cast<int>(std::chrono::milliseconds(orx::test::kHangGuard).count())), 1);
    ASSERT_EQ(::recv(ends[0], &byte, 1, 0), 1) << "the probe did not say the process started";
    ASSERT_EQ(::kill(child.pid(), c.signal_number), 0);
    byte = 'g';
    [[maybe_unused]] const ssize_t released = ::send(ends[0], &byte, 1, MSG_NOSIGNAL);
    ::close(ends[0]);
    child.close_output();
    // One that kept running is ended by the test after the hang guard.
    const auto ended = child.wait(std::chrono::milliseconds(orx::test::kHangGuard));
    const int status = orx::test::exit_status(ended ? *ended : child.stop(SIGKILL));
    EXPECT_EQ(status, 0) << "128 + " << c.signal_number << ": ended by the signal's default action; 137: still running";
  }
}

// Every browser, and the window itself, keeps its connection open between requests. The stop must end
// such an idle connection, not wait out the keep-alive time the server gives it (5 s from the last
// answer): a stop that waits it out takes at least that long.
TEST(Program, AnIdleKeepAliveClientDoesNotHoldTheExitBack) {
  constexpr auto kKeepAlive = std::chrono::seconds(5);
  TempDir dir("orx-program-keepalive");
  Program program(dir.path() / "sim", dir.path() / "token");
  ASSERT_GT(program.port(), 0);
  httplib::Client idle("127.0.0.1", program.port());
  idle.set_keep_alive(true);
  idle.set_bearer_token_auth(read_file(dir.path() / "token"));
  auto epoch = idle.Post("/ipc/get_device_change_epoch", "{}", "application/json");
  ASSERT_TRUE(epoch);
  ASSERT_EQ(epoch->status, 200);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(program.stop(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(took, kKeepAlive) << "the exit waited for the idle connection: "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A token file that is not a regular file (a FIFO nobody reads, a folder, a link) is refused at once:
// the program never waits on it, says why it cannot serve, and says nothing of a port first, as it
// would when the asked-for port is taken. A program that hangs there is ended by the test after the
// hang guard.
TEST(Program, RefusesATokenFileThatIsNotARegularFileBeforeServing) {
  TempDir dir("orx-program-token");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder);
  const fs::path link = dir.path() / "link";
  std::ofstream(dir.path() / "target") << "keep";
  fs::create_symlink(dir.path() / "target", link);
  // The port asked for is taken, so a program that bound before looking at its token file says so.
  httplib::Server holder;
  const int taken = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  struct Case {
    fs::path token;
    std::string why;
    fs::file_type kept;
  };
  for (const Case& c : {Case{fifo, "not a regular file", fs::file_type::fifo},
                        Case{folder, std::strerror(EISDIR), fs::file_type::directory},
                        Case{link, std::strerror(ELOOP), fs::file_type::symlink}}) {
    SCOPED_TRACE(c.token.string());
    orx::test::ChildProcess child(
        {.argv = {ORX_PROGRAM_PATH, "--no-window", "--port", std::to_string(taken), "--token-file", c.token.string()},
         .drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_"},
         .env = {"ORX_SIM_DIR=" + (dir.path() / "sim").string()},
         .capture_stderr = true});
    ASSERT_TRUE(child.started());
    // Standard output ends when the program does; a URL line would mean it served without its token file.
    const auto line = child.read_line(std::chrono::milliseconds(orx::test::kHangGuard));
    const int status = orx::test::exit_status(child.stop(SIGKILL));
    EXPECT_EQ(line, std::nullopt);
    EXPECT_EQ(status, 1) << "128 + 9: it hung on the token file until the test killed it";
    const std::string said = child.read_error();
    EXPECT_NE(said.find("cannot write the token file " + c.token.string() + ": " + c.why + "\n"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("is taken"), std::string::npos) << said;
    EXPECT_EQ(fs::symlink_status(c.token).type(), c.kept);
  }
  std::ifstream kept(dir.path() / "target");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
}

}  // namespace
