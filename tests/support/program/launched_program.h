// The program under test as a child process: dravolune-tool --no-window on a simulated camera folder,
// serving on a free loopback port; its printed URL gives the port and the launch token. Shared by the
// tests that drive the whole program over its HTTP bridge.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/program/child_process.h"

namespace orx::test {

struct ProgramLaunch {
  std::filesystem::path program{};                  // the dravolune-tool binary
  std::vector<std::string> launcher{};              // started instead, with the program's command line after
                                                    // it (a script that sets up the program's world)
  std::filesystem::path sim_dir{};                  // ORX_SIM_DIR
  std::optional<std::filesystem::path> home{};      // HOME, with the XDG_* variables dropped; else inherited
  std::vector<std::string> env{};                   // further "KEY=VALUE" entries, replacing inherited ones
  std::vector<std::string> extra_args{};            // after --no-window --port 0
  std::optional<std::filesystem::path> work_dir{};  // the program's working folder; else the test's
  bool window = false;                              // true: without --no-window (a DISPLAY goes in `env`)
  std::optional<int> open_files{};                  // the program's limit on open files, soft and hard
};

// The port and launch token of the URL line the program prints once it serves.
struct ProgramUrl {
  int port = 0;
  std::string token;
};
std::optional<ProgramUrl> parse_program_url(const std::string& line);

class LaunchedProgram {
 public:
  // Starts the program and waits for the URL line; port() is 0 when none came. Inherited station and
  // unattended-mode variables (VELNOR_*) are dropped so that a developer's shell cannot change a test.
  explicit LaunchedProgram(const ProgramLaunch& launch);
  // A program still running is stopped with SIGTERM and waited for.
  ~LaunchedProgram();
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;

  // The signal (SIGTERM unless named) and wait: the exit status, or 128 + the signal; again: the same.
  int stop(int signal = SIGTERM);

  // POST /ipc/<command> with the token: the HTTP status (0 when no answer came) and the body.
  std::pair<int, std::string> call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                                   int read_timeout_s = 30) const;
  // start_live_session for `serial` with depth and both infrared eyes (the simulated camera's profiles 0, 1
  // and 2): the HTTP status and the body (the session id as a JSON string on success).
  std::pair<int, std::string> start_depth_session(const std::string& serial) const;
  // The same with the body as given, for bodies that are not valid JSON arguments.
  std::pair<int, std::string> post(const std::string& command, const std::string& body, int read_timeout_s = 30) const;
  // A client of the program's bridge that sends the token.
  httplib::Client client() const;

  int port() const { return url_parts_.port; }
  pid_t pid() const { return process_->pid(); }
  const std::string& token() const { return url_parts_.token; }
  const std::string& url() const { return url_; }  // the first line the program printed

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string url_;
  ProgramUrl url_parts_;
};

}  // namespace orx::test