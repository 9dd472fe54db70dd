// Running the program to its end; see finished_program.h.
#include "autorun/finished_program.h"

#include "support/program/child_process.h"

namespace orx::autorun::test {

// Keeps the lines in their original order; a line counts only when "[autorun] " is its very start,
// because rfind from position 0 can match only a prefix.
std::vector<std::string> ProgramEnd::autorun_lines() const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind("[autorun] ", 0) == 0) out.push_back(l);
  return out;
}

// Each line reaches on_line as it arrives, while the child still runs, so a caller can act
// mid-run.
ProgramEnd run_to_end(const ProgramRun& run) {
  orx::test::ChildSpawn spawn;
  if (run.windowed) spawn.argv = {"/usr/bin/xvfb-run", "-a"};
  spawn.argv.insert(spawn.argv.end(), run.command.begin(), run.command.end());
  spawn.cwd = run.cwd;
  // These inherited prefixes are dropped, so the variables set in run.env are the only ones of
  // these kinds the child sees.
  spawn.drop_env = {"VELNOR_", "ORX_SIM_DIR=", "DISPLAY=", "WAYLAND_DISPLAY=", "HOME=", "XDG_"};
  spawn.env = run.env;

  ProgramEnd end;
  orx::test::ChildProcess child(spawn);
  // A child that cannot start yields no lines and status -1.
  if (!child.started()) return end;
  while (auto line = child.read_line()) {
    end.lines.push_back(std::move(*line));
    if (run.on_line) run.on_line(end.lines.back());
  }
  end.status = orx::test::exit_status(child.stop(0));
  return end;
}

}  // namespace orx::autorun::test
