// Test helper: one running orx-servo-sim (build/orx-servo-sim) with its stdout and stderr on pipes, started
// with a chosen ORX_SIM_DIR and killed at the end of the test if it still runs.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/program/child_process.h"

namespace orx::station::test {

// One running orx-servo-sim with its stdout and stderr on pipes.
class ServoSimProcess {
 public:
  ServoSimProcess(std::vector<std::string> args, const std::optional<std::filesystem::path>& sim_dir)
      : process_(spawn(std::move(args), sim_dir)) {
    if (!process_.started()) throw std::runtime_error("cannot start orx-servo-sim");
  }

  pid_t pid() const { return process_.pid(); }

  // The first stdout line, or empty when the program ended (or said nothing within the time-out).
  std::string first_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return process_.read_line(timeout).value_or("");
  }

  // Sends the signal and returns the exit status (-1 for a killed process) with what went to stderr.
  std::pair<int, std::string> stop(int sig = SIGTERM) {
    const int status = process_.stop(sig);
    return {status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, process_.read_error()};
  }

 private:
  static orx::test::ChildSpawn spawn(std::vector<std::string> args,
                                     const std::optional<std::filesystem::path>& sim_dir) {
    orx::test::ChildSpawn s;
    s.argv = {ORX_SERVO_SIM_PATH};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.drop_env = {"ORX_SIM_DIR="};
    if (sim_dir) s.env = {"ORX_SIM_DIR=" + sim_dir->string()};
    s.capture_stderr = true;
    return s;
  }

  orx::test::ChildProcess process_;
};

}  // namespace orx::station::test