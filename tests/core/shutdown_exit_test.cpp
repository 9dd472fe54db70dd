// The program's exit code after a stop: 0 when every tear-down step left things settled, 8 (with a line
// saying so) when one did not or failed, so that whoever started the program learns that something
// (a run, the arm, an upload) was left unfinished, and with such work still going the process ends at
// once; and a second stop signal during a long tear-down is answered on the console, not ignored.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/startup.h"
#include "support/fixtures/wait_until.h"

namespace orx::core {
namespace {

int run_with_step(ShutdownStep step, ShutdownBound bound = {}) {
  prepare_process();
  ::unsetenv("VELNOR_CORVEL_AUTORUN");
  ProgramOptions options;
  options.port = 0;
  options.no_window = true;
  options.register_modules = [step, bound](CommandRegistry& registry) {
    // The stop comes as soon as the program is set up: it waits for it with the signal pending.
    registry.add_setup_step([](host::AppContext&) { ::kill(::getpid(), SIGTERM); });
    registry.add_shutdown_step(step, "a module's wind-down", bound);
  };
  return run(std::move(options));
}

TEST(ShutdownExitDeathTest, TheExitCodeSaysWhetherTheTearDownLeftWorkUnsettled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ShutdownStep step;
    int code;
    const char* said;
  };
  const Case cases[] = {
      {"settled", [](host::AppContext&) { return ShutdownOutcome::settled; }, 0, ""},
      {"unsettled", [](host::AppContext&) { return ShutdownOutcome::unsettled; }, kExitUnsettled,
       "\\[shutdown\\] exiting with code 8: the tear-down left work unsettled \\(see above\\)"},
      {"failed", [](host::AppContext&) -> ShutdownOutcome { throw std::runtime_error("the station's state is gone"); },
       kExitUnsettled, "a shutdown step failed: the station's state is gone(.|\n)*exiting with code 8"},
      // Work still going on threads of its own (a stop parking the arm, a run computing): the program ends
      // at once, never through the exit handlers and static destructors, which would race that work.
      {"still working",
       [](host::AppContext&) {
         std::atexit([] { ::_exit(99); });
         return ShutdownOutcome::still_working;
       },
       kExitUnsettled,
       "\\[shutdown\\] exiting with code 8: the tear-down left work unsettled and still going \\(see above\\)"},
      {"failed with a foreign throw", [](host::AppContext&) -> ShutdownOutcome { throw 42; }, kExitUnsettled,
       "a shutdown step failed: an exception that is not a standard error(.|\n)*exiting with code 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(run_with_step(c.step)), ::testing::ExitedWithCode(c.code), c.said);
  }
}

// What the program writes to standard error from now until a line holding `expected` has come (or the
// hang guard has passed); standard error is its own again afterwards.
class StandardErrorCapture {
 public:
  StandardErrorCapture() {
    if (::pipe(pipe_) != 0) return;
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
  }
  ~StandardErrorCapture() { release(); }

  std::string until(const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + orx::test::kHangGuard;
    while (text_.find(expected) == std::string::npos || text_.back() != '\n') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd readable{pipe_[0], POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1) break;
      char buffer[512];
      const ssize_t n = ::read(pipe_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text_.append(buffer, static_cast<size_t>(n));
    }
    release();
    return text_;
  }

 private:
  void release() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    saved_ = -1;
  }
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// Ctrl-C pressed again while the tear-down waits (a run parking, an upload's verdict): the console says
// that the wind-down is still going, what it waits for and, from the steps' bounds, by when the program
// will have ended; the tear-down still ends as it would have.
TEST(ShutdownExitDeathTest, ASecondStopSignalDuringTheWindDownIsAnswered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ShutdownStep step = [](host::AppContext&) {
    StandardErrorCapture console;
    ::kill(::getpid(), SIGINT);
    const std::string said = console.until("still winding down");
    std::fputs(said.c_str(), stderr);
    return ShutdownOutcome::settled;
  };
  struct Case {
    const char* name;
    ShutdownBound bound;
    const char* said;
  };
  const Case cases[] = {
      // The step's 95 s and the live session's 10 s: no more than 105 s from the line on (less on a slow
      // machine, where the line comes later).
      {"bounded", [](host::AppContext&) { return std::chrono::milliseconds(95'000); },
       "\\[shutdown\\] still winding down \\(waiting for a module's wind-down\\): the program ends by itself once "
       "that is done, at the latest (10[0-5]|[1-9]?[0-9]) s from now; SIGKILL"},
      {"unbounded",
       {},
       "\\[shutdown\\] still winding down \\(waiting for a module's wind-down\\): the program ends by itself once "
       "that is done; SIGKILL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(run_with_step(step, c.bound)), ::testing::ExitedWithCode(0), c.said);
  }
}

}  // namespace
}  // namespace orx::core
