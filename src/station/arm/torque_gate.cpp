// Torque gate and safe-pose confirmation. Releasing torque drops the arm into the operator's
// hands, so with confirmation required any doubt about where the arm is refuses the release.
#include "station/arm/torque_gate.h"

#include <atomic>
#include <cstdlib>
#include <limits>

namespace orx::station {

namespace {

int16_t saturating_diff(int16_t after, int16_t park) {
  // Example: after 30000 and park -30000 differ by 60000, which is clamped to 32767.
  const int d = int(after) - int(park);
  if (d > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (d < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(d);
}

uint16_t distance16(int16_t after, int16_t park) {
  // The largest gap, 32767 against -32768, is 65535, so the absolute value always fits in 16 bits.
  return static_cast<uint16_t>(std::abs(int(after) - int(park)));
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
  // Without an after reading no deviation is computed at all; joints are numbered from 1, and a
  // joint exactly at its tolerance passes.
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

bool torque_gate_allows_release(const ParkConfirmation& c, bool park_confirm_required) {
  // Without the confirmation requirement the release always passes; with it, every confirmation
  // class other than within_tolerance refuses.
  if (!park_confirm_required) return true;
  return std::string_view(confirmation_class(c)) == "within_tolerance";
}

uint64_t next_log_stamp() {
  // Stamps start at 1 and are shared by every log in the process; relaxed order suffices since
  // only distinct, rising values are needed.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void push_log_line(ArmLog& log, std::string line) {
  // A limit of 0 keeps no lines and only counts each as dropped.
  if (log.limit == 0) {
    ++log.dropped;
    return;
  }
  // The oldest lines are evicted until there is room, each counted in dropped; stamps are popped
  // only when present, since the two queues may differ in length.
  while (log.lines.size() >= log.limit) {
    log.lines.pop_front();
    if (!log.stamps.empty()) log.stamps.pop_front();
    ++log.dropped;
  }
  log.lines.push_back(std::move(line));
  log.stamps.push_back(next_log_stamp());
}

void push_log_lines(ArmLog& log, const std::vector<std::string>& lines) {
  for (const auto& l : lines) push_log_line(log, l);
}

}  // namespace orx::station
