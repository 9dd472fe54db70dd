// The thread the program starts for the unattended mode: whatever its body throws stays on that thread,
// is reported, and the program keeps serving until it is told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "core/startup.h"

namespace orx::core {
namespace {

// Ends the program the way an operator does, once the mode's thread has really ended: a thread-local's
// destructor runs only when its thread exits normally, never after std::terminate.
struct StopAtThreadExit {
  ~StopAtThreadExit() { ::kill(::getpid(), SIGTERM); }
};

template <class Raise>
void throwing_body(std::shared_ptr<host::AppContext>) {
  thread_local StopAtThreadExit stop;
  (void)&stop;
  Raise{}();
}

struct ThrowStandard {
  void operator()() { throw std::runtime_error("harness broke"); }
};
struct ThrowForeign {
  void operator()() { throw 7; }
};

int run_with_body(std::function<void(std::shared_ptr<host::AppContext>)> body) {
  prepare_process();
  ::setenv("VELNOR_CORVEL_AUTORUN", "1", 1);
  ProgramOptions options;
  options.port = 0;
  options.no_window = true;
  options.register_modules = [body](CommandRegistry& registry) { registry.set_autorun(body); };
  return run(std::move(options));
}

TEST(AutorunThreadDeathTest, WhateverTheBodyThrowsIsReportedAndTheProgramGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(run_with_body(&throwing_body<ThrowStandard>)), ::testing::ExitedWithCode(0),
              "\\[autorun\\] thread panicked: harness broke");
  EXPECT_EXIT(std::exit(run_with_body(&throwing_body<ThrowForeign>)), ::testing::ExitedWithCode(0),
              "\\[autorun\\] thread panicked: an exception that is not a standard error");
}

}  // namespace
}  // namespace orx::core
