// The program's exit code after a stop: 0 when every tear-down step left things settled, 8 (with a line
// saying so) when one did not or failed, so that whoever started the program learns that something
// (a run, the arm, an upload) was left unfinished.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "core/startup.h"

namespace orx::core {
namespace {

int run_with_step(ShutdownStep step) {
  prepare_process();
  ::unsetenv("VELNOR_CORVEL_AUTORUN");
  ProgramOptions options;
  options.port = 0;
  options.no_window = true;
  options.register_modules = [step](CommandRegistry& registry) {
    // The stop comes as soon as the program is set up: it waits for it with the signal pending.
    registry.add_setup_step([](host::AppContext&) { ::kill(::getpid(), SIGTERM); });
    registry.add_shutdown_step(step);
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
      {"failed with a foreign throw", [](host::AppContext&) -> ShutdownOutcome { throw 42; }, kExitUnsettled,
       "a shutdown step failed: an exception that is not a standard error(.|\n)*exiting with code 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(std::exit(run_with_step(c.step)), ::testing::ExitedWithCode(c.code), c.said);
  }
}

}  // namespace
}  // namespace orx::core
