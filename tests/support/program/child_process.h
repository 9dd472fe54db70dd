// A child process for tests and benchmarks: spawned with a cleaned environment and its standard output
// (and, when asked, its standard error) on pipes, read line by line, stopped by a signal and reaped; one
// still running when it goes out of scope is killed, so no test leaves a process behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orx::test {

struct ChildSpawn {
  std::vector<std::string> argv{};             // argv[0] is the executable's path
  std::optional<std::filesystem::path> cwd{};  // else the test's own working folder
  std::vector<std::string> drop_env{};         // inherited "KEY=..." entries starting with one of these go
  std::vector<std::string> env{};              // "KEY=VALUE", each replacing an inherited KEY
  bool capture_stderr = false;                 // else standard error is inherited
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildSpawn& spawn);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || status_ >= 0; }
  pid_t pid() const { return pid_; }

  // The next standard-output line without its newline; none once the output has ended, or when no whole
  // line came within `timeout`.
  std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Stops reading standard output: a child that writes more gets EPIPE instead of filling the pipe.
  void close_output();
  // Everything on standard error until it closes (empty unless captured).
  std::string read_error();

  // Sends `signal` (0: none) unless the child already ended, then waits: the wait status; again: the same.
  int stop(int signal = SIGTERM);
  // Waits up to `bound` for the child to end by itself: its wait status (as stop() gives it), or none while
  // it still runs.
  std::optional<int> wait(std::chrono::milliseconds bound);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

// The exit code of a wait status, or 128 + the signal that ended the process.
int exit_status(int wait_status);

// How many files (sockets included) process `pid` has open; 0 when that cannot be read.
std::size_t open_descriptors(pid_t pid);

}  // namespace orx::test