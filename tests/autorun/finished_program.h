// Test helper: the program run to its end with the unattended mode's switch on, its standard output
// collected until it closes, and its exit status; directly or inside xvfb-run, so with a window.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orx::autorun::test {

struct ProgramRun {
  std::vector<std::string> command;  // program and arguments; "xvfb-run -a" is put before it when windowed
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "KEY=VALUE" on top of the inherited environment without VELNOR_*,
                                 // ORX_SIM_DIR, DISPLAY, HOME and the keys set here
  bool windowed = false;
  // Called with each standard-output line as it arrives, while the program runs.
  std::function<void(const std::string&)> on_line;
};

struct ProgramEnd {
  int status = -1;                 // exit status, or 128 + signal
  std::vector<std::string> lines;  // standard output, line by line
  // The lines that begin "[autorun] ", in order.
  std::vector<std::string> autorun_lines() const;
};

ProgramEnd run_to_end(const ProgramRun& run);

}  // namespace orx::autorun::test