// The program under test as a child process: dravolune-tool --no-window on a simulated camera folder,
// serving on a free loopback port; its printed URL gives the port and the launch token. Shared by the
// tests that drive the whole program over its HTTP bridge.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orx::test {

struct ProgramLaunch {
  std::filesystem::path program{};            // the dravolune-tool binary
  std::filesystem::path sim_dir{};            // ORX_SIM_DIR
  std::optional<std::filesystem::path> home{};  // HOME, with the XDG_* variables dropped; else inherited
  std::vector<std::string> env{};             // further "KEY=VALUE" entries
  std::vector<std::string> extra_args{};      // after --no-window --port 0
};

class LaunchedProgram {
 public:
  // Starts the program and waits for the URL line; port() is 0 when none came. Inherited station and
  // unattended-mode variables (VELNOR_*) are dropped so that a developer's shell cannot change a test.
  explicit LaunchedProgram(const ProgramLaunch& launch);
  // A program still running is stopped with SIGTERM and waited for.
  ~LaunchedProgram();
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // SIGTERM and wait: the exit status, or 128 + the signal; again: the same status.
  int stop();

  // POST /ipc/<command> with the token: the HTTP status (0 when no answer came) and the body.
  std::pair<int, std::string> call(const std::string& command,
                                   const nlohmann::json& args = nlohmann::json::object(),
                                   int read_timeout_s = 30) const;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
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
