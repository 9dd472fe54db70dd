// The unattended mode's console reporting; see autorun_console.h.
#include "autorun/autorun_console.h"

#include <cmath>
#include <map>

#include <fmt/format.h>

namespace orx::autorun {

using json = nlohmann::json;

std::string snapshot_text(const json& snapshot, std::string_view path) {
  const json* node = &snapshot;
  while (!path.empty()) {
    const auto dot = path.find('.');
    const std::string key(path.substr(0, dot));
    if (!node->is_object()) return {};
    auto it = node->find(key);
    if (it == node->end()) return {};
    node = &*it;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node->is_string() ? node->get<std::string>() : std::string();
}

void print_if_changed(AutorunConsole& console, std::string& last_printed, std::string_view name,
                      const std::string& value) {
  if (value.empty() || value == last_printed) return;
  last_printed = value;
  console.line(fmt::format("[autorun] {}: {}", name, value));
}

void AutorunProgress::observe_snapshot(const json& snapshot) {
  std::vector<std::string> log;
  if (snapshot.is_object()) {
    auto it = snapshot.find("log");
    if (it != snapshot.end() && it->is_array())
      for (const auto& entry : *it)
        if (entry.is_string()) log.push_back(entry.get<std::string>());
  }
  // The station's log is a ring: a line is new when this snapshot holds it more often than the last
  // one did, so lines dropping off the front never make old lines look new.
  std::map<std::string, std::size_t, std::less<>> before;
  for (const auto& line : previous_log_) ++before[line];
  std::map<std::string, std::size_t, std::less<>> seen;
  for (const auto& line : log) {
    const std::size_t occurrence = ++seen[line];
    auto it = before.find(line);
    const std::size_t held = it == before.end() ? 0 : it->second;
    if (occurrence > held && !line.empty()) console_.line(line);
  }
  previous_log_ = std::move(log);

  const std::string state = snapshot_text(snapshot, "state");
  const std::string label = snapshot_text(snapshot, "state_label");
  const std::string values[7] = {
      label.empty() ? state : fmt::format("{} ({})", label, state),
      snapshot_text(snapshot, "progress"),
      snapshot_text(snapshot, "label"),
      snapshot_text(snapshot, "message"),
      snapshot_text(snapshot, "readout"),
      snapshot_text(snapshot, "result.line"),
      snapshot_text(snapshot, "deploy.line"),
  };
  static constexpr std::string_view kNames[7] = {"state",   "progress", "current pose", "message",
                                                 "readout", "result",   "upload"};
  for (std::size_t i = 0; i < 7; ++i) print_if_changed(console_, last_printed_[i], kNames[i], values[i]);
}

void print_autorun_summary(AutorunConsole& console, const json& snapshot, std::string_view upload) {
  std::string engine = snapshot_text(snapshot, "engine.last_engine");
  if (engine.empty()) engine = snapshot_text(snapshot, "engine.name");
  const std::string engine_label = snapshot_text(snapshot, "engine.label");
  const std::string run_dir = snapshot_text(snapshot, "result.run_dir");
  std::string package_dir;
  if (!run_dir.empty()) {
    std::string_view base = run_dir;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    package_dir = fmt::format("{}/{}", base, "calib");
  }
  console.line(fmt::format("[autorun] summary: engine={} ({}) run dir={} package dir={} upload={}", engine,
                           engine_label, run_dir, package_dir, upload));
}

std::string format_autorun_duration(const AutorunDuration& d) {
  const unsigned __int128 millis =
      static_cast<unsigned __int128>(d.seconds) * 1000u + static_cast<unsigned __int128>(d.nanos / 1'000'000u);
  if (millis < 1000) return fmt::format("{}ms", static_cast<unsigned>(millis));
  const double x = static_cast<double>(d.seconds) + static_cast<double>(d.nanos) / 1e9;
  // nearbyint rounds ties to even in the default rounding mode.
  if (x < 60) return fmt::format("{:.0f}s", std::nearbyint(x));
  return fmt::format("{:.0f}min", std::nearbyint(x / 60));
}

}  // namespace orx::autorun