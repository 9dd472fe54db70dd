// What the unattended mode tells its operator on standard output: the progress printer that relays new
// station log lines and prints a status line only when a value changed, the summary line, and the
// duration text of its time-out and busy messages.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "autorun/autorun_settings.h"

namespace orx::autorun {

// Where the mode's lines go; each call is one whole line, written without its line feed.
class AutorunConsole {
 public:
  virtual ~AutorunConsole() = default;
  virtual void line(std::string_view text) = 0;
};

// What the mode reads of the station's snapshot. Its texts are the console's: bytes that are not UTF-8
// are already U+FFFD, so two texts that differ only there compare equal, as the console shows them.
struct AutorunSnapshot {
  // What the primary button does: starts a run, continues (a new run after a result), or nothing while a
  // run goes.
  enum class Action { start, continue_run, wait };

  std::string state;
  std::string state_label;
  Action primary_action = Action::start;
  bool primary_enabled = false;
  std::string progress;
  std::string label;  // the current pose
  std::string message;
  std::string readout;
  bool result_ok = false;
  std::string result_line;
  std::string result_run_dir;
  std::string deploy_state;
  std::string deploy_line;
  bool manual_released = false;
  bool manual_pending = false;
  std::vector<std::string> log;
};

// "start", "continue" (the station commands the button sends) or "wait".
std::string_view action_word(AutorunSnapshot::Action action);

// Prints `value` as "[autorun] name: value" unless it is empty or what was printed last.
void print_if_changed(AutorunConsole& console, std::string& last_printed, std::string_view name,
                      const std::string& value);

class AutorunProgress {
 public:
  explicit AutorunProgress(AutorunConsole& console) : console_(console) {}
  // Relays the log lines the station added since the last snapshot, then the changed status values.
  void observe_snapshot(const AutorunSnapshot& snapshot);

 private:
  AutorunConsole& console_;
  std::vector<std::string> previous_log_;
  // state, progress, current pose, message, readout, result, upload
  std::array<std::string, 7> last_printed_;
};

void print_autorun_summary(AutorunConsole& console, const AutorunSnapshot& snapshot, std::string_view upload);

// "500ms", "45s", "2min": milliseconds below one second, else whole seconds below a minute, else minutes,
// rounded to the nearest (ties to even).
std::string format_autorun_duration(const AutorunDuration& duration);
// The same for a bound of the mode's waits (a negative one as zero).
std::string format_autorun_duration(std::chrono::milliseconds bound);

}  // namespace orx::autorun