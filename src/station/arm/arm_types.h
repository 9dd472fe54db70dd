// Plain value types shared by the arm layers: joint counts, readbacks, limits, move reports and the
// safe-pose confirmation. No behaviour lives here beyond the short texts replies and errors show. It is
// a library of its own below the station's errors, which quote these texts; it includes nothing else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orx::station {

// Six joint counts, axes 1..6 (axis 6 is the claw).
using Counts6 = std::array<int16_t, 6>;

struct ArmReadback {
  Counts6 positions{};
  bool operator==(const ArmReadback&) const = default;
};

// The controller's coordinates in its own order; only error texts render them.
struct ArmCoordinates {
  int16_t x = 0, y = 0, z = 0, pitch = 0, roll = 0, claw = 0;
};
std::string render_arm_coordinates(const ArmCoordinates& c);

struct JointLimit {
  int16_t low = 0;
  int16_t high = 4095;
  bool operator==(const JointLimit&) const = default;
};
using JointLimits = std::array<JointLimit, 6>;

enum class MoveMode { exact, sync };
const char* move_mode_text(MoveMode m);

struct JointMoveReport {
  std::string label;
  MoveMode mode = MoveMode::exact;
  Counts6 requested{};
  Counts6 sent{};
  std::vector<int> clamped_axes;
  std::vector<int> unreachable_axes;
  uint32_t estimated_ms = 0;
  bool confirmed = false;
  std::string note;
  // Set when the arm gave no sign that the move went as planned: a position read that failed (the
  // travel time was then unknown and the whole time-out was waited) or, when the move asked for a
  // check, joints found off their targets afterwards. Says why.
  std::optional<std::string> unconfirmed;
  // Set with `unconfirmed` when the read after the move answered exactly what the read before it did
  // while a joint should have moved, and that reading had been on its own move's target: the
  // controller's position cache did not refresh (joint moves go straight to the servo bus), so the read
  // neither confirms nor disproves the move.
  bool cache_not_refreshed = false;
  // Set with `unconfirmed` when a reading after the move that tells something shows a joint beyond the
  // band: the arm did not stand at the counts sent, so nothing taken there belongs to them.
  bool off_target = false;
};

// True when the arm gave a reason to doubt the move: no answer to a position read, or a read with a
// joint off its target (refreshed, or unchanged from a reading already off its own target: a joint that
// stays put). A cache that did not refresh is no such reason.
inline bool move_in_doubt(const JointMoveReport& r) {
  return r.unconfirmed.has_value() && !r.cache_not_refreshed;
}

struct Deviation {
  int axis = 0;  // 1..6
  int16_t read = 0;
  int16_t park = 0;
  int16_t diff = 0;  // after - park, saturating
};

struct ParkConfirmation {
  std::optional<std::vector<Deviation>> deviations;  // absent when the after-walk read failed
  Counts6 tolerance{};
  std::string channel_label = "0x0B";
  Counts6 park{};
  std::optional<Counts6> after;
  std::optional<Counts6> before;
};

// "within_tolerance", "cache_not_refreshed", "refreshed_but_out_of_tolerance" or "readback_failed".
const char* confirmation_class(const ParkConfirmation& c);
// The safe-pose confirmation line, as the arm log and the not-at-park refusal quote it.
std::string confirm_safe_pose(const ParkConfirmation& c);
std::string render_counts_readback(const std::optional<Counts6>& counts);
std::string render_count(int16_t count);
std::vector<std::string> counts_to_strings(const std::vector<int16_t>& counts);

enum class ArmOwnerKind { run = 0, teaching = 1, manual = 2, handoff = 3 };

}  // namespace orx::station