// Running the program to its end; see finished_program.h.
#include "finished_program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

extern char** environ;

namespace orx::autorun::test {

std::vector<std::string> ProgramEnd::autorun_lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("[autorun] ", 0) == 0) out.push_back(l);
  return out;
}

ProgramEnd run_to_end(const ProgramRun& run) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("VELNOR_") || v.starts_with("ORX_SIM_DIR=") || v.starts_with("DISPLAY=") ||
        v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("HOME=") || v.starts_with("XDG_"))
      continue;
    // A variable the run sets replaces the inherited one (the first of two would win).
    const auto key = v.substr(0, v.find('=') + 1);
    bool overridden = false;
    for (const auto& e : run.env) overridden = overridden || std::string_view(e).starts_with(key);
    if (overridden) continue;
    env_text.emplace_back(v);
  }
  env_text.insert(env_text.end(), run.env.begin(), run.env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args;
  if (run.windowed) args = {"/usr/bin/xvfb-run", "-a"};
  args.insert(args.end(), run.command.begin(), run.command.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProgramEnd end;
  int out[2];
  if (::pipe(out) != 0) return end;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addchdir_np(&actions, run.cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return end;
  }
  std::string pending;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      end.lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (run.on_line) run.on_line(end.lines.back());
    }
  }
  if (!pending.empty()) end.lines.push_back(pending);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

}  // namespace orx::autorun::test
