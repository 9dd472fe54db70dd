// Who holds the arm right now (a calibration run, teaching, the manual window or a walk hand-off),
// the station state shown to the operator, and the arm log: one record shared under one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/arm/torque_gate.h"

namespace orx::station {

enum class StationState { IDLE = 0, RUNNING = 1, COMPUTING = 2, TEACHING = 3, MANUAL = 4, ERROR = 5 };

const char* arm_owner_name(ArmOwnerKind k);
const char* arm_owner_description(ArmOwnerKind k);

struct WalkTarget {
  std::string label;
  Counts6 counts{};
};

// The fields, private to ArmOwnerState and read through ArmOwnerState::read. Who owns the arm (the run flag,
// the joint move and walk slots, the manual window, the pending torque job and the state that goes with
// them) changes only through the claims and the transitions of ArmOwnerState.
struct ArmOwnerFields {
  ArmLog arm_log{500};
  std::optional<WalkTarget> walk_in_flight;
  std::optional<WalkTarget> walk_waiting;
  std::optional<std::string> walk_note;
  std::chrono::duration<double> manual_limit{600.0};
  std::optional<std::chrono::steady_clock::time_point> manual_deadline;
  bool release_pending = false;
  bool walk_slot_present = false;
  bool joint_move_in_flight = false;
  bool run_holds_arm = false;
  StationState state = StationState::IDLE;
  bool stop = false;
  uint32_t wake_counter = 0;
};

class ArmOwnerState;

enum class WalkOffer { moving, queued, replaced, unchanged };

// A hold on the arm, handed out only by ArmOwnerState::claim: while it lives, its kind owns the arm and
// every claim or walk that does not allow that kind is refused; its end hands the arm back. Taken and
// ended under the arm session lock by the one thread that holds it; it must not outlive the owner state.
//   run:     a calibration run, from its start until it has parked (the station shows "Calibrating").
//   handoff: one joint move; the run takes one for each of its moves, allowing itself.
//   manual:  one torque job (release or lock); the window it opens is the owner state's, not the claim's.
class ArmClaim {
 public:
  ArmClaim() = default;
  ArmClaim(ArmClaim&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), kind_(other.kind_) {}
  ArmClaim& operator=(ArmClaim&& other) noexcept;
  ArmClaim(const ArmClaim&) = delete;
  ArmClaim& operator=(const ArmClaim&) = delete;
  ~ArmClaim() { hand_back(); }

  bool held() const { return owner_ != nullptr; }
  ArmOwnerKind kind() const { return kind_; }
  // Hands the arm back, writing `lines` to the arm log in the same hold of the owner lock; nothing once
  // handed back.
  void hand_back(const std::vector<std::string>& lines = {});

 private:
  friend class ArmOwnerState;
  ArmClaim(ArmOwnerState* owner, ArmOwnerKind kind) : owner_(owner), kind_(kind) {}
  ArmOwnerState* owner_ = nullptr;
  ArmOwnerKind kind_ = ArmOwnerKind::handoff;
};

class ArmOwnerState {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ArmOwnerState(std::chrono::duration<double> manual_limit = std::chrono::duration<double>(600.0)) {
    fields_.manual_limit = manual_limit;
  }

  // Calls `f` with the fields under the owner lock and returns what it returns; `f` only reads, and
  // must not call back into this owner state.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(fields_));
  }
  std::optional<ArmOwnerKind> current_owner() const;
  std::string owner_description() const;
  StationState state() const;
  std::vector<std::string> log_lines() const;

  // The one way to take the arm: refused with "cannot <action> right now: <owner>" while an owner other
  // than those in `allowed` holds it; `line` (when not empty) goes to the arm log as it is taken.
  // The teaching owner is not claimed by this station, so asking for it is an internal error.
  Result<ArmClaim, StationError> claim(ArmOwnerKind kind, const std::string& action,
                                       std::initializer_list<ArmOwnerKind> allowed = {}, std::string line = {});
  // Refused as `claim` would be, without taking anything.
  Status<StationError> ensure_not(const std::string& action, std::initializer_list<ArmOwnerKind> allowed) const;

  // The run's capture is over and its computation starts; the run keeps the arm. Refused (as `action`)
  // when no run holds it.
  Status<StationError> enter_computation(const std::string& action, std::string line);
  // The run is ending while it still holds the arm: every queued walk is dropped, each logged with
  // `line`. Says whether a run held the arm at all, and refuses (as `action`) a run owner whose hold
  // has already been handed back or that `run_claim_held` says is not this station's.
  Result<bool, StationError> drop_walks_at_run_end(const std::string& action, bool run_claim_held,
                                                   const std::function<std::string(const WalkTarget&)>& line);
  // The manual-teaching window opens until `deadline` (the station shows "Manual teaching") or closes;
  // both wake the window's timer.
  // The window lasts the manual limit from `now`; `line` says so in the arm log, given that limit.
  void open_manual_window(TimePoint now, const std::function<std::string(std::chrono::duration<double>)>& line);
  void close_manual_window(const std::vector<std::string>& lines);
  // The limit of the next window (a window already open keeps its deadline).
  void set_manual_limit(std::chrono::duration<double> limit);
  // For the window's timer: waits until the open window's deadline has passed by `now` and returns it,
  // skipping a deadline equal to `skip` (one whose enforcement failed); nothing once stopped.
  std::optional<TimePoint> wait_for_expired_window(const std::function<TimePoint()>& now,
                                                   std::optional<TimePoint> skip);
  // The state after a torque job that did not end in a run: idle, or an error the operator must see.
  void settle_state(StationState state, const std::vector<std::string>& lines);
  void log(std::string line);

  // Hands a walk target to the walk thread: the in-flight slot when empty, else the waiting slot
  // (replacing an older waiting target, since only the newest edit matters).
  void offer_walk(WalkTarget target);
  // An operator's walk request: refused (with the owner in the way) unless only a walk holds the arm; a
  // target equal to one already in a slot changes nothing.
  Result<WalkOffer, ArmOwnerKind> request_walk(WalkTarget target);
  // For the walk thread: the target in flight once there is one; nothing once stopped.
  std::optional<WalkTarget> wait_for_walk();
  // For the walk thread: when an owner holds the arm, every queued walk is dropped (each noted in the
  // log) and the owner's description returned.
  std::optional<std::string> drop_walks_if_blocked();
  // For the walk thread: the walk in flight ended, with `lines` for the log and `note` for the snapshot;
  // the waiting target moves up.
  void finish_walk(const std::vector<std::string>& lines, std::optional<std::string> note);

  // Raises the stop flag and wakes the walk thread and the window's timer.
  void stop();

 private:
  friend class ArmClaim;
  void end_claim(ArmOwnerKind kind, const std::vector<std::string>& lines);
  void notify_locked() {
    ++fields_.wake_counter;
    wake_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  ArmOwnerFields fields_;
};

// The owner by the first matching rule: teaching, manual, handoff, run; none when the arm is free.
std::optional<ArmOwnerKind> current_arm_owner(const ArmOwnerFields& f);
std::string describe_arm_owner(const ArmOwnerFields& f);
std::string walk_target_text(const WalkTarget& t);

}  // namespace orx::station