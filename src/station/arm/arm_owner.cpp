// Arm ownership rules and the small routines around the shared owner record.
#include "station/arm/arm_owner.h"

#include <fmt/format.h>

#include <algorithm>

namespace orx::station {

const char* arm_owner_name(ArmOwnerKind k) {
  // Indexed by the enumerator's value, so this order must match the declaration order of
  // ArmOwnerKind.
  static const char* const names[] = {"run", "teaching", "manual", "handoff"};
  return names[static_cast<int>(k)];
}

const char* arm_owner_description(ArmOwnerKind k) {
  // The text the busy errors and the owner description show for each owner; the empty string is
  // returned only for a value outside the four enumerators.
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
  // Precedence: teaching first, then an open manual window, then a hand-off (a walk slot or a
  // joint move in flight), then the run; for example, a walk slot present while RUNNING reports
  // handoff, not run.
  if (f.state == StationState::TEACHING) return ArmOwnerKind::teaching;
  if (f.manual_deadline) return ArmOwnerKind::manual;
  if (f.walk_slot_present || f.joint_move_in_flight) return ArmOwnerKind::handoff;
  if (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm)
    return ArmOwnerKind::run;
  return std::nullopt;
}

std::string describe_arm_owner(const ArmOwnerFields& f) {
  const auto o = current_arm_owner(f);
  // Empty when nobody owns the arm.
  return o ? arm_owner_description(*o) : "";
}

std::string walk_target_text(const WalkTarget& t) {
  const std::string counts = render_counts_readback(t.counts);
  // Counts alone without a label, else "label (counts)".
  if (t.label.empty()) return counts;
  return fmt::format("{} ({})", t.label, counts);
}

// ---- the claims and the owner transitions: the only writers of who owns the arm ----

ArmClaim& ArmClaim::operator=(ArmClaim&& other) noexcept {
  // The self-move guard keeps the claim from ending itself; hand_back first ends any claim this
  // object already held, and exchange nulls the source so it cannot end the moved claim a second
  // time.
  if (this != &other) {
    hand_back();
    owner_ = std::exchange(other.owner_, nullptr);
    kind_ = other.kind_;
  }
  return *this;
}

void ArmClaim::hand_back(const std::vector<std::string>& lines) {
  // Exchanging to null makes a repeated hand_back a no-op, so an owner's claim is ended at most
  // once.
  if (ArmOwnerState* owner = std::exchange(owner_, nullptr)) owner->end_claim(kind_, lines);
}

Result<ArmClaim, StationError> ArmOwnerState::claim(ArmOwnerKind kind, const std::string& action,
                                                    std::initializer_list<ArmOwnerKind> allowed, std::string line) {
  std::lock_guard lock(mutex_);
  const auto o = current_arm_owner(fields_);
  // A current owner not in the allowed list refuses the claim; no owner at all always passes.
  if (o && std::find(allowed.begin(), allowed.end(), *o) == allowed.end())
    return fail(StationError::busy(action, arm_owner_description(*o), *o));
  // Each kind sets the flag that current_arm_owner reads: run sets both run_holds_arm and RUNNING,
  // while manual only marks release_pending, because manual ownership itself comes from the
  // deadline set by open_manual_window.
  switch (kind) {
    case ArmOwnerKind::run:
      fields_.run_holds_arm = true;
      fields_.state = StationState::RUNNING;
      break;
    case ArmOwnerKind::handoff:
      fields_.joint_move_in_flight = true;
      break;
    case ArmOwnerKind::manual:
      fields_.release_pending = true;
      break;
    case ArmOwnerKind::teaching:
      return fail(StationError::internal("the teaching owner is not claimed by this station"));
  }
  // An empty line logs nothing.
  if (!line.empty()) push_log_line(fields_.arm_log, std::move(line));
  return ArmClaim(this, kind);
}

void ArmOwnerState::end_claim(ArmOwnerKind kind, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  // Undoes what claim set; a run always returns to IDLE, even from COMPUTING.
  switch (kind) {
    case ArmOwnerKind::run:
      fields_.run_holds_arm = false;
      fields_.state = StationState::IDLE;
      break;
    case ArmOwnerKind::handoff:
      fields_.joint_move_in_flight = false;
      break;
    case ArmOwnerKind::manual:
      fields_.release_pending = false;
      break;
    case ArmOwnerKind::teaching:
      break;
  }
  push_log_lines(fields_.arm_log, lines);
}

Status<StationError> ArmOwnerState::enter_computation(const std::string& action, std::string line) {
  std::lock_guard lock(mutex_);
  // Only a held run claim may move on to COMPUTING, which current_arm_owner still reports as the
  // run owner.
  if (!fields_.run_holds_arm)
    return fail(StationError::busy(action, arm_owner_description(ArmOwnerKind::run), ArmOwnerKind::run));
  fields_.state = StationState::COMPUTING;
  push_log_line(fields_.arm_log, std::move(line));
  // Wakes waiters such as wait_for_expired_window so they see the changed state.
  notify_locked();
  return Done{};
}

void ArmOwnerState::open_manual_window(std::chrono::steady_clock::time_point now,
                                       const std::function<std::string(std::chrono::duration<double>)>& line) {
  std::lock_guard lock(mutex_);
  // The deadline is now plus the manual limit, e.g. a 30 s limit gives a deadline 30 s after now;
  // the limit is also passed to the line builder for the log text.
  fields_.manual_deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(fields_.manual_limit);
  fields_.state = StationState::MANUAL;
  push_log_line(fields_.arm_log, line(fields_.manual_limit));
  notify_locked();
}

void ArmOwnerState::close_manual_window(const std::vector<std::string>& lines) {
  // Clears the window and the pending release but leaves the state as it is; settle_state sets the
  // state afterwards.
  std::lock_guard lock(mutex_);
  push_log_lines(fields_.arm_log, lines);
  fields_.manual_deadline.reset();
  fields_.release_pending = false;
  notify_locked();
}

void ArmOwnerState::settle_state(StationState state, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  fields_.state = state;
  push_log_lines(fields_.arm_log, lines);
}

// Only windows opened afterwards use the new limit; an open deadline keeps its value.
void ArmOwnerState::set_manual_limit(std::chrono::duration<double> limit) {
  std::lock_guard lock(mutex_);
  fields_.manual_limit = limit;
}

std::optional<ArmOwnerState::TimePoint> ArmOwnerState::wait_for_expired_window(const std::function<TimePoint()>& now,
                                                                               std::optional<TimePoint> skip) {
  std::unique_lock lock(mutex_);
  while (!fields_.stop) {
    const auto deadline = fields_.manual_deadline;
    // No window, or the same window already reported (passed back as skip), waits for a
    // notification instead of reporting it again.
    if (!deadline || (skip && *skip == *deadline)) {
      wake_.wait(lock);
      continue;
    }
    // Before the deadline it sleeps until then but wakes early on a notification and re-reads the
    // deadline, since the window may have been closed or reopened; the comparison uses the given
    // now() while the timed wait uses the steady clock.
    if (now() < *deadline) {
      wake_.wait_until(lock, *deadline);
      continue;
    }
    return deadline;
  }
  return std::nullopt;
}

void ArmOwnerState::log(std::string line) {
  std::lock_guard lock(mutex_);
  push_log_line(fields_.arm_log, std::move(line));
}

std::optional<ArmOwnerKind> ArmOwnerState::current_owner() const {
  // Each answer is computed from the fields passed to read.
  return read([](const ArmOwnerFields& f) { return current_arm_owner(f); });
}

std::string ArmOwnerState::owner_description() const {
  return read([](const ArmOwnerFields& f) { return describe_arm_owner(f); });
}

StationState ArmOwnerState::state() const {
  return read([](const ArmOwnerFields& f) { return f.state; });
}

std::vector<std::string> ArmOwnerState::log_lines() const {
  // Copies the lines, so the caller holds no reference into the shared log.
  return read(
      [](const ArmOwnerFields& f) { return std::vector<std::string>(f.arm_log.lines.begin(), f.arm_log.lines.end()); });
}

Status<StationError> ArmOwnerState::ensure_not(const std::string& action,
                                               std::initializer_list<ArmOwnerKind> allowed) const {
  // Only checks and changes nothing: passes when nobody owns the arm or the owner is allowed,
  // otherwise gives a busy error naming the owner.
  std::lock_guard lock(mutex_);
  const auto o = current_arm_owner(fields_);
  if (!o || std::find(allowed.begin(), allowed.end(), *o) != allowed.end()) return Done{};
  return fail(StationError::busy(action, arm_owner_description(*o), *o));
}

// ---- the walk slots ----

namespace {

std::vector<WalkTarget> drop_pending_walks(ArmOwnerFields& f) {
  // Returns the in-flight target first, then the waiting one, and leaves both slots empty with the
  // slot flag cleared.
  std::vector<WalkTarget> out;
  if (f.walk_in_flight) out.push_back(std::move(*f.walk_in_flight));
  if (f.walk_waiting) out.push_back(std::move(*f.walk_waiting));
  f.walk_in_flight.reset();
  f.walk_waiting.reset();
  f.walk_slot_present = false;
  return out;
}

// The reason a walk may not start now, or nothing. The walk slots themselves do not count here.
std::optional<std::string> walk_blocked_by(const ArmOwnerFields& f) {
  // Same precedence as current_arm_owner, but the walk slot is not checked, so a walk is not
  // blocked by itself.
  if (f.state == StationState::TEACHING) return arm_owner_description(ArmOwnerKind::teaching);
  if (f.manual_deadline) return arm_owner_description(ArmOwnerKind::manual);
  if (f.joint_move_in_flight) return arm_owner_description(ArmOwnerKind::handoff);
  if (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm)
    return arm_owner_description(ArmOwnerKind::run);
  return std::nullopt;
}

}  // namespace

void ArmOwnerState::offer_walk(WalkTarget target) {
  // Takes no owner check: fills the in-flight slot when empty, else overwrites any waiting target.
  std::lock_guard lock(mutex_);
  if (!fields_.walk_in_flight) {
    fields_.walk_in_flight = std::move(target);
  } else {
    fields_.walk_waiting = std::move(target);
  }
  fields_.walk_slot_present = true;
  // Wakes wait_for_walk.
  notify_locked();
}

// Refuses with the blocking owner's kind rather than a StationError.
Result<WalkOffer, ArmOwnerKind> ArmOwnerState::request_walk(WalkTarget target) {
  std::lock_guard lock(mutex_);
  auto& f = fields_;
  // A walk already in the slot is this same window's hand-off, so it does not refuse the next edit; a run
  // refuses it only once no walk holds the slot.
  if (f.state == StationState::TEACHING) return fail(ArmOwnerKind::teaching);
  if (f.manual_deadline) return fail(ArmOwnerKind::manual);
  if (f.joint_move_in_flight) return fail(ArmOwnerKind::handoff);
  if (!f.walk_slot_present &&
      (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm))
    return fail(ArmOwnerKind::run);
  WalkOffer offer;
  // Targets are compared by counts only, the label ignored: with A in flight, B gives queued, then
  // C gives replaced (dropping B), and A or C again gives unchanged.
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
  // The slot counts as present exactly when a target is in flight.
  f.walk_slot_present = f.walk_in_flight.has_value();
  // Only a changed slot wakes the worker.
  if (offer != WalkOffer::unchanged) notify_locked();
  return offer;
}

std::optional<WalkTarget> ArmOwnerState::wait_for_walk() {
  std::unique_lock lock(mutex_);
  // The in-flight target is returned as a copy and stays in its slot until finish_walk promotes
  // the waiting one.
  wake_.wait(lock, [&] { return fields_.walk_in_flight.has_value() || fields_.stop; });
  if (fields_.stop) return std::nullopt;
  return *fields_.walk_in_flight;
}

std::optional<std::string> ArmOwnerState::drop_walks_if_blocked() {
  std::lock_guard lock(mutex_);
  auto blocked = walk_blocked_by(fields_);
  // Nothing is dropped while no owner blocks walks.
  if (!blocked) return std::nullopt;
  for (const WalkTarget& d : drop_pending_walks(fields_)) {
    std::string note = fmt::format(
        "giving up the walk to {}: {}\n  the owner changed during the wait (e.g. calibration started / teaching "
        "started / the manual window opened): it must not start with expired authorization, so this target was "
        "dropped; start it again if needed.",
        d.label, *blocked);
    push_log_line(fields_.arm_log, note);
    // Each dropped target is logged, and walk_note keeps the note of the last one.
    fields_.walk_note = std::move(note);
  }
  return blocked;
}

void ArmOwnerState::finish_walk(const std::vector<std::string>& lines, std::optional<std::string> note) {
  std::lock_guard lock(mutex_);
  push_log_lines(fields_.arm_log, lines);
  // The walk note is overwritten only when a note is given.
  if (note) fields_.walk_note = std::move(note);
  // The waiting target becomes the next in flight, so a queued walk runs after this one.
  fields_.walk_in_flight = std::move(fields_.walk_waiting);
  fields_.walk_waiting.reset();
  fields_.walk_slot_present = fields_.walk_in_flight.has_value();
}

Result<bool, StationError> ArmOwnerState::drop_walks_at_run_end(
    const std::string& action, bool run_claim_held, const std::function<std::string(const WalkTarget&)>& line) {
  std::lock_guard lock(mutex_);
  // Leaves everything as it is and answers false unless the run owns the arm.
  if (current_arm_owner(fields_) != ArmOwnerKind::run) return false;
  // A run owning through its state without holding the arm, or a caller without the run claim,
  // gets a busy error instead of dropping walks.
  if (!fields_.run_holds_arm || !run_claim_held)
    return fail(StationError::busy(action, arm_owner_description(ArmOwnerKind::run), ArmOwnerKind::run));
  for (const auto& target : drop_pending_walks(fields_)) push_log_line(fields_.arm_log, line(target));
  return true;
}

void ArmOwnerState::stop() {
  std::lock_guard lock(mutex_);
  // Both waiting loops return nothing once stop is set and they are woken.
  fields_.stop = true;
  notify_locked();
}

}  // namespace orx::station
