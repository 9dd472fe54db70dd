// Who holds the arm right now (a calibration run, teaching, the manual window or a walk hand-off),
// the station state shown to the operator, and the arm log: one record shared under one mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/arm_types.h"
#include "station/errors.h"
#include "station/result.h"
#include "station/torque_gate.h"

namespace orx::station {

enum class StationState { IDLE = 0, RUNNING = 1, COMPUTING = 2, TEACHING = 3, MANUAL = 4, ERROR = 5 };
const char* station_state_code(StationState s);
const char* station_state_label(StationState s);

const char* arm_owner_name(ArmOwnerKind k);
const char* arm_owner_description(ArmOwnerKind k);

struct WalkTarget {
  std::string label;
  Counts6 counts{};
};

// The fields; read and changed only with ArmOwnerState::mutex held.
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

class ArmOwnerState {
 public:
  explicit ArmOwnerState(std::chrono::duration<double> manual_limit = std::chrono::duration<double>(600.0)) {
    fields.manual_limit = manual_limit;
  }

  std::mutex mutex;
  std::condition_variable wake;
  ArmOwnerFields fields;

  // Bumps the wake counter and wakes every waiter; call with the mutex held.
  void notify_locked() {
    ++fields.wake_counter;
    wake.notify_all();
  }
};

// The owner by the first matching rule: teaching, manual, handoff, run; none when the arm is free.
std::optional<ArmOwnerKind> current_arm_owner(const ArmOwnerFields& f);
std::string describe_arm_owner(const ArmOwnerFields& f);
Status<StationError> ensure_arm_owner_not(ArmOwnerState& s, const std::string& action,
                                          std::initializer_list<ArmOwnerKind> allowed);
void append_owner_log_line(ArmOwnerState& s, std::string line);
std::vector<WalkTarget> take_pending_walks(ArmOwnerFields& f);
std::string walk_target_text(const WalkTarget& t);

// Hands a walk target to the walk thread: the in-flight slot when empty, else the waiting slot
// (replacing an older waiting target, since only the newest edit matters).
void offer_walk_target(ArmOwnerState& s, WalkTarget target);

// Raises the stop flag and wakes the walk thread.
void stop_arm_owner(ArmOwnerState& s);

}  // namespace orx::station