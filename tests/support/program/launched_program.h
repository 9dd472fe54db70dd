// The program under test as a child process: dravolune-tool --no-window on a simulated camera folder,
// serving on a free loopback port; its printed URL gives the port and the launch token. Shared by the
// tests that drive the whole program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orx::test {

struct ProgramLaunch {
  std::filesystem::path program;                // the dravolune-tool binary
  std::filesystem::path sim_dir;                // ORX_SIM_DIR
  std::optional<std::filesystem::path> home;    // HOME, with the XDG_* variables dropped; else inherited
  std::vector<std::string> extra_args;          // after --no-window --port 0
};

class LaunchedProgram {
public:
  // Starts the program and waits for the URL line; port() is 0 when none came.
  explicit LaunchedProgram(const ProgramLaunch& launch);
  // A program still running is killed.
  ~LaunchedProgram();
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // SIGTERM and wait: the exit status, or 128 + the signal; again: the same status.
  int stop();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }  // the first line the program printed

private:
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int port_ = 0;
  std::string token_;
  std::string url_;
};

}  // namespace orx::test
