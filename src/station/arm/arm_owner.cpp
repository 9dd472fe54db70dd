// Arm ownership rules and the small routines around the shared owner record.
#include "station/arm/arm_owner.h"

#include <fmt/format.h>

#include <algorithm>

namespace orx::station {

const char* station_state_code(StationState s) {
  static const char* const codes[] = {"IDLE", "RUNNING", "COMPUTING", "TEACHING", "MANUAL", "ERROR"};
  return codes[static_cast<int>(s)];
}

const char* station_state_label(StationState s) {
  static const char* const labels[] = {"Idle", "Calibrating", "Computing", "Teaching", "Manual teaching", "Error"};
  return labels[static_cast<int>(s)];
}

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
  return "";
}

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

std::vector<WalkTarget> drop_pending_walks_locked(ArmOwnerFields& f) {
  std::vector<WalkTarget> out;
  if (f.walk_in_flight) out.push_back(std::move(*f.walk_in_flight));
  if (f.walk_waiting) out.push_back(std::move(*f.walk_waiting));
  f.walk_in_flight.reset();
  f.walk_waiting.reset();
  f.walk_slot_present = false;
  return out;
}

void finish_walk_locked(ArmOwnerFields& f) {
  f.walk_in_flight = std::move(f.walk_waiting);
  f.walk_waiting.reset();
  f.walk_slot_present = f.walk_in_flight.has_value();
}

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
  s.fields.walk_slot_present = true;
  s.notify_locked();
}

Result<WalkOffer, ArmOwnerKind> request_edit_walk(ArmOwnerState& s, WalkTarget target) {
  std::lock_guard lock(s.mutex);
  auto& f = s.fields;
  // A walk already in the slot is this same window's hand-off, so it does not refuse the next edit; a run
  // refuses it only once no walk holds the slot.
  if (f.state == StationState::TEACHING) return fail(ArmOwnerKind::teaching);
  if (f.manual_deadline) return fail(ArmOwnerKind::manual);
  if (f.joint_move_in_flight) return fail(ArmOwnerKind::handoff);
  if (!f.walk_slot_present &&
      (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm))
    return fail(ArmOwnerKind::run);
  WalkOffer offer;
  if (!f.walk_in_flight) {
    if (f.walk_waiting && f.walk_waiting->counts == target.counts) {
      offer = WalkOffer::unchanged;
    } else {
      f.walk_in_flight = std::move(target);
      offer = WalkOffer::moving;
    }
  } else if (f.walk_in_flight->counts == target.counts) {
    offer = WalkOffer::unchanged;
  } else if (!f.walk_waiting) {
    f.walk_waiting = std::move(target);
    offer = WalkOffer::queued;
  } else if (f.walk_waiting->counts == target.counts) {
    offer = WalkOffer::unchanged;
  } else {
    f.walk_waiting = std::move(target);
    offer = WalkOffer::replaced;
  }
  f.walk_slot_present = f.walk_in_flight.has_value();
  if (offer != WalkOffer::unchanged) s.notify_locked();
  return offer;
}

// ---- the claims and the owner transitions: the only writers of who owns the arm ----

ArmClaim& ArmClaim::operator=(ArmClaim&& other) noexcept {
  if (this != &other) {
    hand_back();
    owner_ = std::exchange(other.owner_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

void ArmClaim::hand_back(const std::vector<std::string>& lines) {
  if (ArmOwnerState* owner = std::exchange(owner_, nullptr)) owner->end_claim(kind_, lines);
}

Result<ArmClaim, StationError> ArmOwnerState::claim(ArmOwnerKind kind, const std::string& action,
                                                    std::initializer_list<ArmOwnerKind> allowed, std::string line) {
  std::lock_guard lock(mutex);
  const auto o = current_arm_owner(fields);
  if (o && std::find(allowed.begin(), allowed.end(), *o) == allowed.end())
    return fail(StationError::busy(action, arm_owner_description(*o), *o));
  switch (kind) {
    case ArmOwnerKind::run:
      fields.run_holds_arm = true;
      fields.state = StationState::RUNNING;
      break;
    case ArmOwnerKind::handoff:
      fields.joint_move_in_flight = true;
      break;
    case ArmOwnerKind::manual:
      fields.release_pending = true;
      break;
    case ArmOwnerKind::teaching:
      return fail(StationError::internal("the teaching owner is not claimed by this station"));
  }
  if (!line.empty()) push_log_line(fields.arm_log, std::move(line));
  return ArmClaim(this, kind);
}

void ArmOwnerState::end_claim(ArmOwnerKind kind, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex);
  switch (kind) {
    case ArmOwnerKind::run:
      fields.run_holds_arm = false;
      fields.state = StationState::IDLE;
      break;
    case ArmOwnerKind::handoff:
      fields.joint_move_in_flight = false;
      break;
    case ArmOwnerKind::manual:
      fields.release_pending = false;
      break;
    case ArmOwnerKind::teaching:
      break;
  }
  push_log_lines(fields.arm_log, lines);
}

Status<StationError> ArmOwnerState::enter_computation(const std::string& action, std::string line) {
  std::lock_guard lock(mutex);
  if (!fields.run_holds_arm)
    return fail(StationError::busy(action, arm_owner_description(ArmOwnerKind::run), ArmOwnerKind::run));
  fields.state = StationState::COMPUTING;
  push_log_line(fields.arm_log, std::move(line));
  notify_locked();
  return Done{};
}

void ArmOwnerState::open_manual_window(std::chrono::steady_clock::time_point now,
                                       const std::function<std::string(std::chrono::duration<double>)>& line) {
  std::lock_guard lock(mutex);
  fields.manual_deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(fields.manual_limit);
  fields.state = StationState::MANUAL;
  push_log_line(fields.arm_log, line(fields.manual_limit));
  notify_locked();
}

void ArmOwnerState::close_manual_window(const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex);
  push_log_lines(fields.arm_log, lines);
  fields.manual_deadline.reset();
  fields.release_pending = false;
  notify_locked();
}

void ArmOwnerState::settle_state(StationState state, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex);
  fields.state = state;
  push_log_lines(fields.arm_log, lines);
}

void stop_arm_owner(ArmOwnerState& s) {
  std::lock_guard lock(s.mutex);
  s.fields.stop = true;
  s.notify_locked();
}

}  // namespace orx::station