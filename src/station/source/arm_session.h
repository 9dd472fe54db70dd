// The arm session: what arm operations work with (the held configuration and its arm settings, the arm
// port, the clock, whether a switch closed the source) behind the arm session lock,
// with the owner record beside it, and the two threads that act on the arm by themselves: the edit walk
// thread and the manual window's timer. The state is reached only through a hold, so a routine that needs
// the lock takes the hold instead of trusting its caller to have locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "station/arm/arm_owner.h"
#include "station/arm/arm_worker.h"
#include "station/config/config.h"

namespace orx::station::source {

// The arm settings kept beside the held configuration.
struct ArmSettings {
  Counts6 park_counts{};
  Counts6 tolerance{};
  bool tolerance_provisional = true;
  bool confirm_required = false;
  bool confirm_channel_0x38 = false;
  uint16_t move_speed = 0;
  MoveMode park_mode = MoveMode::exact;
  uint16_t park_time_ms = 800;
  uint16_t park_speed = 300;
  std::chrono::duration<double> settle{0.3};
  std::chrono::duration<double> timeout{20.0};
  JointLimits limits{};
  std::chrono::duration<double> manual_limit{600.0};
};
ArmSettings arm_settings_from(const StationConfig& config);
WalkSettings walk_settings_from(const StationConfig& config);

// The refusal of every arm operation on a closed source.
StationError closed_source_error(const std::string& action);

struct ArmSessionState {
  StationConfig config;
  ArmSettings settings;
  std::shared_ptr<ArmPort> port;
  // What the walk thread reads per walk; a reload stores the configuration's walk settings here.
  std::shared_ptr<WalkSettingsSlot> walk_settings;
  // Set when a configuration switch took the arm away from this source: from then on every arm job is
  // refused, so nothing can move or release the arm of a source being closed.
  bool closed = false;

  // Closes the session for good: every later arm job is refused as a closed source's.
  void close();
};

struct ManualWindowStatus {
  bool released = false;
  std::optional<uint64_t> seconds_left;
  bool pending = false;
};
ManualWindowStatus manual_window_status(const ArmOwnerState& owner, StationClock& clock);

class ArmSession {
 public:
  ArmSession(ArmSessionState state, std::shared_ptr<ArmOwnerState> owner, std::shared_ptr<StationClock> clock)
      : state_(std::move(state)), owner_(std::move(owner)), clock_(std::move(clock)) {}
  ArmSession(const ArmSession&) = delete;
  ArmSession& operator=(const ArmSession&) = delete;
  // Raises the stop flag and joins the timer; the walk thread ends on the flag by itself and is left to.
  ~ArmSession();

  // "station-walk" over `walk_port`; a walk thread that cannot start leaves the session without edit
  // walks. Once.
  void start_walk_thread(std::shared_ptr<WalkSettingsSlot> settings, std::unique_ptr<ArmPort> walk_port);
  // "station-manual", which closes a manual window whose limit has passed even when no arm command comes
  // along. Throws std::system_error when the thread cannot start. Once.
  void start_manual_timer();
  // Raises the stop flag and joins the timer (not from the timer itself).
  void stop_manual_timer();
  // Joins the walk thread (not from the walk thread itself); the stop flag must be raised.
  void join_walk_thread();

  // The arm session lock, held for the hold's life, and the way to the session's state.
  class Hold {
   public:
    ArmSessionState* operator->() const { return &session_->state_; }
    ArmSessionState& operator*() const { return session_->state_; }
    ArmOwnerState& owner() const { return *session_->owner_; }
    StationClock& clock() const { return *session_->clock_; }

   private:
    friend class ArmSession;
    explicit Hold(ArmSession& session) : session_(&session), lock_(session.mutex_) {}
    ArmSession* session_;
    std::unique_lock<std::mutex> lock_;
  };
  Hold hold() { return Hold(*this); }

  // Neither needs the arm session lock: the owner record has its own, and the clock never changes.
  ArmOwnerState& owner() const { return *owner_; }
  StationClock& clock() const { return *clock_; }
  std::shared_ptr<ArmOwnerState> owner_handle() const { return owner_; }
  ManualWindowStatus manual_window() const { return manual_window_status(*owner_, *clock_); }

 private:
  std::mutex mutex_;
  ArmSessionState state_;
  std::shared_ptr<ArmOwnerState> owner_;
  std::shared_ptr<StationClock> clock_;
  void manual_timer_main();
  std::optional<std::thread> walk_thread_;
  std::thread manual_timer_;
};
using ArmHold = ArmSession::Hold;

// What the recovery commands say of a walk to the safe pose that the arm's position cache could not
// confirm (`why`): it is no doubted park, but nobody has seen the arm arrive.
std::string unconfirmed_park_note(const std::string& why);

// A lock whose walk back the arm did not doubt: the window's status after it, and why the arm's
// position cache could not confirm the safe pose when it could not.
struct LockedAndParked {
  ManualWindowStatus window;
  std::optional<std::string> unconfirmed;
};
class MoveView;
// Locks the torque and parks (the manual window's end). A walk back the arm gave a reason to doubt (no
// answer to a position read, a joint off the safe pose) fails as an unconfirmed park, and so does one
// only the position cache could not confirm whose `view` (the camera live) did not change.
Result<LockedAndParked, StationError> lock_torque_and_park(const ArmHold& arm, const MoveView* view = nullptr);
// Closes a manual window whose limit has passed, as its timer would.
Status<StationError> enforce_manual_window_limit(const ArmHold& arm);

}  // namespace orx::station::source
