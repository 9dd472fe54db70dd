// The unattended mode's console reporting; see autorun_console.h.
#include "autorun/autorun_console.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include <fmt/format.h>

namespace orx::autorun {

// Any value the switch does not name, wait included, falls through to "wait".
std::string_view action_word(AutorunSnapshot::Action action) {
  switch (action) {
    case AutorunSnapshot::Action::start:
      return "start";
    case AutorunSnapshot::Action::continue_run:
      return "continue";
    case AutorunSnapshot::Action::wait:
      break;
  }
  return "wait";
}

void print_if_changed(AutorunConsole& console, std::string& last_printed, std::string_view name,
                      const std::string& value) {
  // An empty value neither prints nor clears `last_printed`, so a value that goes empty and then
  // returns unchanged is not printed again.
  if (value.empty() || value == last_printed) return;
  last_printed = value;
  console.line(fmt::format("[autorun] {}: {}", name, value));
}

void AutorunProgress::observe_snapshot(const AutorunSnapshot& snapshot) {
  const std::vector<std::string>& log = snapshot.log;
  // The station's log is a ring: a line is new when this snapshot holds it more often than the last
  // one did, so lines dropping off the front never make old lines look new.
  std::map<std::string, std::size_t, std::less<>> before;
  // Counts each line of the last snapshot. For example, with a previous log of [a, b, a] and a new
  // one of [b, a, c], only c's occurrence exceeds its earlier count, so only c is relayed.
  for (const auto& line : previous_log_) ++before[line];
  std::map<std::string, std::size_t, std::less<>> seen;
  for (const auto& line : log) {
    const std::size_t occurrence = ++seen[line];
    auto it = before.find(line);
    const std::size_t held = it == before.end() ? 0 : it->second;
    // Empty lines still count toward occurrences but are never relayed.
    if (occurrence > held && !line.empty()) console_.line(line);
  }
  previous_log_ = log;

  const std::string& state = snapshot.state;
  const std::string& label = snapshot.state_label;
  // Order matches `last_printed_` and `kNames`: slot i of each belongs to the same status value.
  const std::string values[7] = {
      label.empty() ? state : fmt::format("{} ({})", label, state),
      snapshot.progress,
      snapshot.label,
      snapshot.message,
      snapshot.readout,
      snapshot.result_line,
      snapshot.deploy_line,
  };
  static constexpr std::string_view kNames[7] = {"state",   "progress", "current pose", "message",
                                                 "readout", "result",   "upload"};
  for (std::size_t i = 0; i < 7; ++i) print_if_changed(console_, last_printed_[i], kNames[i], values[i]);
}

void print_autorun_summary(AutorunConsole& console, const AutorunSnapshot& snapshot, std::string_view upload) {
  const std::string& run_dir = snapshot.result_run_dir;
  std::string package_dir;
  if (!run_dir.empty()) {
    // Trailing slashes are stripped first: "/runs/7//" gives "/runs/7/calib". An empty run dir
    // leaves the package dir empty.
    std::string_view base = run_dir;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    package_dir = fmt::format("{}/{}", base, "calib");
  }
  console.line(fmt::format("[autorun] summary: run dir={} package dir={} upload={}", run_dir, package_dir, upload));
}

std::string format_autorun_duration(const AutorunDuration& d) {
  // 128-bit arithmetic keeps seconds times 1000 from overflowing. Nanoseconds below a millisecond
  // are truncated, so 0.9996 s prints "999ms".
  const unsigned __int128 millis =
      static_cast<unsigned __int128>(d.seconds) * 1000u + static_cast<unsigned __int128>(d.nanos / 1'000'000u);
  if (millis < 1000) return fmt::format("{}ms", static_cast<unsigned>(millis));
  const double x = static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
  // nearbyint rounds ties to even in the default rounding mode.
  if (x < 60) return fmt::format("{:.0f}s", std::nearbyint(x));
  // 90 s is 1.5 min and prints "2min"; 150 s is 2.5 min and also prints "2min".
  return fmt::format("{:.0f}min", std::nearbyint(x / 60));
}

std::string format_autorun_duration(std::chrono::milliseconds bound) {
  // 1500 ms becomes {1, 500000000}, which prints "2s".
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, bound.count()));
  return format_autorun_duration(AutorunDuration{ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)});
}

}  // namespace orx::autorun
