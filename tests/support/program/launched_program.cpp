// Starting, calling and stopping the program under test; see launched_program.h.
#include "launched_program.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string_view>

extern char** environ;

namespace orx::test {

LaunchedProgram::LaunchedProgram(const ProgramLaunch& launch) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("ORX_SIM_DIR=") || v.starts_with("DISPLAY=") || v.starts_with("VELNOR_")) continue;
    if (launch.home && (v.starts_with("HOME=") || v.starts_with("XDG_"))) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("ORX_SIM_DIR=" + launch.sim_dir.string());
  if (launch.home) env_text.push_back("HOME=" + launch.home->string());
  env_text.insert(env_text.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  std::vector<std::string> args = {launch.program.string(), "--no-window", "--port", "0"};
  args.insert(args.end(), launch.extra_args.begin(), launch.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The program prints its URL with the launch token once it serves.
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') url_.push_back(c);
  ::close(out[0]);
  std::smatch m;
  if (std::regex_search(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_\-]+))"))) {
    port_ = std::stoi(m[1].str());
    token_ = m[2].str();
  }
}

LaunchedProgram::~LaunchedProgram() { stop(); }

int LaunchedProgram::stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_status_;
}

std::pair<int, std::string> LaunchedProgram::call(const std::string& command, const nlohmann::json& args,
                                                  int read_timeout_s) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_bearer_token_auth(token_);
  client.set_read_timeout(read_timeout_s, 0);
  auto res = client.Post("/ipc/" + command, args.dump(), "application/json");
  if (!res) return {0, ""};
  return {res->status, res->body};
}

}  // namespace orx::test
