// Torque gate and safe-pose confirmation. Releasing torque drops the arm into the operator's
// hands, so with confirmation required any doubt about where the arm is refuses the release.
#include "station/arm/torque_gate.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

namespace orx::station {

namespace {

int16_t saturating_diff(int16_t after, int16_t park) {
  const int d = int(after) - int(park);
  if (d > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (d < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(d);
}

uint16_t distance16(int16_t after, int16_t park) {
  return static_cast<uint16_t>(std::abs(int(after) - int(park)));
}

std::string render_band(const Counts6& c) {
  return render_counts_readback(c);
}

}  // namespace

ParkConfirmation build_park_confirmation(const Counts6& park, const Counts6& tolerance, std::string channel_label,
                                         std::optional<Counts6> before, std::optional<Counts6> after) {
  ParkConfirmation c;
  c.park = park;
  c.tolerance = tolerance;
  c.channel_label = std::move(channel_label);
  c.before = before;
  c.after = after;
  if (after) {
    std::vector<Deviation> devs;
    for (int i = 0; i < 6; ++i) {
      const uint16_t dist = distance16((*after)[i], park[i]);
      if (int(dist) > int(tolerance[i])) {
        devs.push_back(Deviation{i + 1, (*after)[i], park[i], saturating_diff((*after)[i], park[i])});
      }
    }
    c.deviations = std::move(devs);
  }
  return c;
}

const char* confirmation_class(const ParkConfirmation& c) {
  if (!c.after) return "readback_failed";
  if (c.before && *c.before == *c.after) return "cache_not_refreshed";
  if (c.deviations && !c.deviations->empty()) return "refreshed_but_out_of_tolerance";
  return "within_tolerance";
}

bool torque_gate_allows_release(const ParkConfirmation& c, bool park_confirm_required) {
  if (!park_confirm_required) return true;
  return std::string_view(confirmation_class(c)) == "within_tolerance";
}

std::string confirm_safe_pose(const ParkConfirmation& c) {
  const std::string cls = confirmation_class(c);
  const char* verdict = cls == "within_tolerance" ? "confirmed" : "not confirmed";
  std::string detail;
  if (!c.after) {
    detail = "no confirmation value was read, so no comparison is possible";
  } else if (c.deviations && !c.deviations->empty()) {
    for (size_t i = 0; i < c.deviations->size(); ++i) {
      const Deviation& d = (*c.deviations)[i];
      if (i) detail += "; ";
      detail += fmt::format("Joint {} target {} read {} (off by {:+}, tolerance {})", d.axis, d.park, d.read, d.diff,
                            c.tolerance[d.axis - 1]);
    }
  } else {
    detail = fmt::format("every axis is within the confirmation band ({})", render_band(c.tolerance));
  }
  return fmt::format("{} ({}; channel {}): before the walk {}; after the walk {}; {}", verdict, cls, c.channel_label,
                     render_counts_readback(c.before), render_counts_readback(c.after), detail);
}

std::string render_count(int16_t count) {
  return std::to_string(int(count));
}

std::string render_counts_readback(const std::optional<Counts6>& counts) {
  if (!counts) return "unreadable";
  return fmt::format("[{}]", fmt::join(counts_to_strings({counts->begin(), counts->end()}), ", "));
}

std::vector<std::string> counts_to_strings(const std::vector<int16_t>& counts) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (int16_t c : counts) out.push_back(render_count(c));
  return out;
}

void push_log_line(ArmLog& log, std::string line) {
  if (log.limit == 0) {
    ++log.dropped;
    return;
  }
  while (log.lines.size() >= log.limit) {
    log.lines.pop_front();
    ++log.dropped;
  }
  log.lines.push_back(std::move(line));
}

void push_log_lines(ArmLog& log, const std::vector<std::string>& lines) {
  for (const auto& l : lines) push_log_line(log, l);
}

}  // namespace orx::station