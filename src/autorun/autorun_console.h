// What the unattended mode tells its operator on standard output: the progress printer that relays new
// station log lines and prints a status line only when a value changed, the summary line, and the
// duration text of its time-out and busy messages.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "autorun/autorun_settings.h"

namespace orx::autorun {

// Where the mode's lines go; each call is one whole line, written without its line feed.
class AutorunConsole {
 public:
  virtual ~AutorunConsole() = default;
  virtual void line(std::string_view text) = 0;
};

// A snapshot key read as text: missing or not a text reads as empty. `path` is dot-separated.
std::string snapshot_text(const nlohmann::json& snapshot, std::string_view path);

// Prints `value` as "[autorun] name: value" unless it is empty or what was printed last.
void print_if_changed(AutorunConsole& console, std::string& last_printed, std::string_view name,
                      const std::string& value);

class AutorunProgress {
 public:
  explicit AutorunProgress(AutorunConsole& console) : console_(console) {}
  // Relays the log lines the station added since the last snapshot, then the changed status values.
  void observe_snapshot(const nlohmann::json& snapshot);

 private:
  AutorunConsole& console_;
  std::vector<std::string> previous_log_;
  // state, progress, current pose, message, readout, result, upload
  std::array<std::string, 7> last_printed_;
};

void print_autorun_summary(AutorunConsole& console, const nlohmann::json& snapshot, std::string_view upload);

// "500ms", "45s", "2min": milliseconds below one second, else whole seconds below a minute, else minutes,
// rounded to the nearest (ties to even).
std::string format_autorun_duration(const AutorunDuration& duration);

}  // namespace orx::autorun