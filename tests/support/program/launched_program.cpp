// Starting, calling and stopping the program under test; see launched_program.h.
#include "support/program/launched_program.h"

#include <regex>

namespace orx::test {

std::optional<ProgramUrl> parse_program_url(const std::string& line) {
  static const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9A-Za-z_\-]+))");
  std::smatch m;
  if (!std::regex_search(line, m, url)) return std::nullopt;
  return ProgramUrl{std::stoi(m[1].str()), m[2].str()};
}

LaunchedProgram::LaunchedProgram(const ProgramLaunch& launch) {
  ChildSpawn spawn;
  // Set by a shell that then becomes the launcher (or the program), so the pid stays the program's.
  if (launch.open_files)
    spawn.argv = {"/bin/sh", "-c", "ulimit -n " + std::to_string(*launch.open_files) + " && exec \"$@\"", "sh"};
  // The launcher's words come after the shell words, where "sh" fills $0 so that "$@" starts here,
  // and before the program. That way the launcher receives the program's whole command line as its
  // arguments.
  spawn.argv.insert(spawn.argv.end(), launch.launcher.begin(), launch.launcher.end());
  spawn.argv.push_back(launch.program.string());
  if (!launch.window) spawn.argv.push_back("--no-window");
  // Port 0 lets the program pick a free port, which is then learned from the printed URL.
  spawn.argv.insert(spawn.argv.end(), {"--port", "0"});
  spawn.argv.insert(spawn.argv.end(), launch.extra_args.begin(), launch.extra_args.end());
  spawn.cwd = launch.work_dir;
  spawn.drop_env = {"ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "VELNOR_"};
  // With a home given, the inherited HOME and every XDG_ variable are dropped, and only HOME is
  // set again below.
  if (launch.home) spawn.drop_env.insert(spawn.drop_env.end(), {"HOME=", "XDG_"});
  spawn.env.push_back("ORX_SIM_DIR=" + launch.sim_dir.string());
  if (launch.home) spawn.env.push_back("HOME=" + launch.home->string());
  spawn.env.insert(spawn.env.end(), launch.env.begin(), launch.env.end());
  process_ = std::make_unique<ChildProcess>(spawn);
  // The program prints its URL with the launch token once it serves; nothing it prints later is read.
  url_ = process_->read_line().value_or("");
  // Output is closed right after the first line so that later prints fail instead of stalling the
  // program on a full pipe that nobody reads.
  process_->close_output();
  // An empty line or one without a URL leaves url_parts_ at its defaults: port 0 and an empty
  // token.
  if (auto parts = parse_program_url(url_)) url_parts_ = std::move(*parts);
}

LaunchedProgram::~LaunchedProgram() {
  // A second stop returns the status already collected, so an earlier explicit stop() and this
  // call agree.
  stop();
}

int LaunchedProgram::stop(int signal) {
  return exit_status(process_->stop(signal));
}

httplib::Client LaunchedProgram::client() const {
  httplib::Client client("127.0.0.1", port());
  client.set_bearer_token_auth(token());
  return client;
}

std::pair<int, std::string> LaunchedProgram::post(const std::string& command, const std::string& body,
                                                  int read_timeout_s) const {
  auto c = client();
  c.set_read_timeout(read_timeout_s, 0);
  auto res = c.Post("/ipc/" + command, body, "application/json");
  // No response at all (for example a refused connection or a read time-out) is reported as status
  // 0 with an empty body, not as an exception.
  if (!res) return {0, ""};
  return {res->status, res->body};
}

std::pair<int, std::string> LaunchedProgram::call(const std::string& command, const nlohmann::json& args,
                                                  int read_timeout_s) const {
  return post(command, args.dump(), read_timeout_s);
}

std::pair<int, std::string> LaunchedProgram::start_depth_session(const std::string& serial) const {
  return call("start_live_session", {{"request",
                                      {{"serial", serial},
                                       {"primaryStreamId", 1},
                                       {"primaryProfileIndex", 0},
                                       {"leftProfileIndex", 1},
                                       {"rightProfileIndex", 2}}}});
}

}  // namespace orx::test
