// The short texts of the arm's value types, as replies and error texts show them. The safe-pose
// confirmation's wording lives here, not with the torque gate, because the errors quote it.
#include "station/arm/arm_types.h"

#include <fmt/format.h>

namespace orx::station {

namespace {

// The tolerance is an array, so it becomes an engaged optional here; the band therefore never
// renders as "unreadable".
std::string render_band(const Counts6& c) {
  return render_counts_readback(c);
}

}  // namespace

const char* move_mode_text(MoveMode m) {
  return m == MoveMode::sync ? "sync" : "exact";
}

std::string render_arm_coordinates(const ArmCoordinates& c) {
  return fmt::format("x={} y={} z={} pitch={} roll={} claw={}", c.x, c.y, c.z, c.pitch, c.roll, c.claw);
}

// The checks run in a fixed order, and the first that matches wins. A failed after-walk read beats
// everything else. An unchanged readback beats any deviations: if before and after are both
// [2048,2048,2048,2048,2048,1500], the class is "cache_not_refreshed" even when the deviation list
// is not empty.
const char* confirmation_class(const ParkConfirmation& c) {
  if (!c.after) return "readback_failed";
  if (c.before && *c.before == *c.after) return "cache_not_refreshed";
  if (c.deviations && !c.deviations->empty()) return "refreshed_but_out_of_tolerance";
  return "within_tolerance";
}

std::string confirm_safe_pose(const ParkConfirmation& c) {
  const std::string cls = confirmation_class(c);
  // Only "within_tolerance" yields "confirmed"; each of the other three classes reads "not
  // confirmed".
  const char* verdict = cls == "within_tolerance" ? "confirmed" : "not confirmed";
  std::string detail;
  if (!c.after) {
    detail = "no confirmation value was read, so no comparison is possible";
  } else if (c.deviations && !c.deviations->empty()) {
    for (size_t i = 0; i < c.deviations->size(); ++i) {
      const Deviation& d = (*c.deviations)[i];
      if (i) detail += "; ";
      // Axes are numbered 1..6 while the tolerance array is 0-based, hence axis - 1. The {:+}
      // format always shows a sign, so a diff of 12 prints as "+12".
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
  // The int cast makes std::to_string print a number rather than resolve through a character-like
  // overload.
  return std::to_string(int(count));
}

std::string render_counts_readback(const std::optional<Counts6>& counts) {
  if (!counts) return "unreadable";
  // The array is copied into a vector so counts_to_strings can be reused; six counts render as
  // "[1, 2, 3, 4, 5, 6]".
  return fmt::format("[{}]", fmt::join(counts_to_strings({counts->begin(), counts->end()}), ", "));
}

std::vector<std::string> counts_to_strings(const std::vector<int16_t>& counts) {
  std::vector<std::string> out;
  out.reserve(counts.size());
  for (int16_t c : counts) out.push_back(render_count(c));
  return out;
}

}  // namespace orx::station
