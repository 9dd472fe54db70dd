// Arm ownership rules and the small routines around the shared owner record.
#include "station/arm_owner.h"

#include <fmt/format.h>

#include <algorithm>

namespace orx::station {

// Indexes a fixed table by the enum's integer value, so the table must follow StationState's
// numbering 0..5; for example COMPUTING (2) gives "COMPUTING".
const char* station_state_code(StationState s) {
  static const char* const codes[] = {"IDLE", "RUNNING", "COMPUTING", "TEACHING", "MANUAL", "ERROR"};
  return codes[static_cast<int>(s)];
}

// Uses the same indexing as station_state_code, but the operator labels differ from the codes:
// RUNNING shows as "Calibrating" and MANUAL as "Manual teaching".
const char* station_state_label(StationState s) {
  static const char* const labels[] = {"Idle", "Calibrating", "Computing", "Teaching", "Manual teaching", "Error"};
  return labels[static_cast<int>(s)];
}

// Indexes by the enum's integer value, so the array order must match ArmOwnerKind's declaration
// order.
const char* arm_owner_name(ArmOwnerKind k) {
  static const char* const names[] = {"run", "teaching", "manual", "handoff"};
  return names[static_cast<int>(k)];
}

const char* arm_owner_description(ArmOwnerKind k) {
  switch (k) {
    case ArmOwnerKind::run:
      return "Calibrating: the arm is owned by the calibration run, so readings are paused (they resume when it "
             "finishes)";
    case ArmOwnerKind::teaching:
      return "Teaching: the arm is owned by the teaching session (it resumes when teaching ends)";
    case ArmOwnerKind::manual:
      return "Manual teaching: torque is released and a hand is holding the arm; click Lock torque (back to the safe "
             "pose) or wait for the automatic retract";
    case ArmOwnerKind::handoff:
      return "The arm is in use by this window (handoff or walk in progress); it resumes shortly";
  }
  // Reached only when k holds a value outside the four named cases.
  return "";
}

// The order of the checks sets the priority: TEACHING wins even when a manual deadline is set, and
// a walk slot or joint move in flight reports handoff even while the state is RUNNING or a run
// holds the arm.
std::optional<ArmOwnerKind> current_arm_owner(const ArmOwnerFields& f) {
  if (f.state == StationState::TEACHING) return ArmOwnerKind::teaching;
  if (f.manual_deadline) return ArmOwnerKind::manual;
  if (f.walk_slot_present || f.joint_move_in_flight) return ArmOwnerKind::handoff;
  if (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm)
    return ArmOwnerKind::run;
  return std::nullopt;
}

std::string describe_arm_owner(const ArmOwnerFields& f) {
  const auto o = current_arm_owner(f);
  return o ? arm_owner_description(*o) : "";
}

// Reads the owner under the mutex; passes when the arm is free or its owner is in the list,
// otherwise returns a busy error carrying the action, the owner's operator text and the owner
// kind.
Status<StationError> ensure_arm_owner_not(ArmOwnerState& s, const std::string& action,
                                          std::initializer_list<ArmOwnerKind> allowed) {
  std::lock_guard lock(s.mutex);
  const auto o = current_arm_owner(s.fields);
  if (!o || std::find(allowed.begin(), allowed.end(), *o) != allowed.end()) return Done{};
  return fail(StationError::busy(action, arm_owner_description(*o), *o));
}

void append_owner_log_line(ArmOwnerState& s, std::string line) {
  std::lock_guard lock(s.mutex);
  push_log_line(s.fields.arm_log, std::move(line));
}

// Touches the fields without locking, so the caller must hold ArmOwnerState::mutex. The in-flight
// target comes out before the waiting one, and walk_slot_present is left as it was.
std::vector<WalkTarget> take_pending_walks(ArmOwnerFields& f) {
  std::vector<WalkTarget> out;
  if (f.walk_in_flight) out.push_back(std::move(*f.walk_in_flight));
  if (f.walk_waiting) out.push_back(std::move(*f.walk_waiting));
  f.walk_in_flight.reset();
  f.walk_waiting.reset();
  return out;
}

// A labelled target reads as "label (counts)"; an empty label gives only the rendered counts.
std::string walk_target_text(const WalkTarget& t) {
  const std::string counts = render_counts_readback(t.counts);
  if (t.label.empty()) return counts;
  return fmt::format("{} ({})", t.label, counts);
}

void offer_walk_target(ArmOwnerState& s, WalkTarget target) {
  std::lock_guard lock(s.mutex);
  if (!s.fields.walk_in_flight) {
    s.fields.walk_in_flight = std::move(target);
  } else {
    s.fields.walk_waiting = std::move(target);
  }
  // Set before notifying, so current_arm_owner reports handoff as soon as any target is offered.
  s.fields.walk_slot_present = true;
  s.notify_locked();
}

void stop_arm_owner(ArmOwnerState& s) {
  std::lock_guard lock(s.mutex);
  // The flag is raised under the mutex and notify_locked bumps the wake counter, so a waiter that
  // checks the counter cannot miss the stop.
  s.fields.stop = true;
  s.notify_locked();
}

}  // namespace orx::station
