// The arm worker: one thread ("station-arm") owns the serial link and runs arm jobs strictly in
// arrival order; every other thread holds an ArmPort that sends a job and blocks for its reply.
// The walk thread ("station-walk") turns pose edits into joint walks through its own ArmPort.
#pragma once

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "station/arm/arm_instructions.h"
#include "station/arm/arm_owner.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/arm/serial_transport.h"

namespace orx::station {

// How a walk to the safe pose moves.
struct ParkMoveSettings {
  Counts6 park{};
  JointLimits limits{};
  uint16_t speed = 300;
  uint16_t time_ms = 800;
  MoveMode mode = MoveMode::exact;
  std::chrono::duration<double> settle{0.3};
  std::chrono::duration<double> timeout{20.0};
};

struct ReadPositionsJob {};
struct JointMoveJob {
  JointMoveRequest move;
};
struct ReleaseTorqueJob {
  ParkMoveSettings park;
  Counts6 tolerance{};
  bool confirm_required = false;
  bool channel_0x38 = false;
};
struct LockTorqueJob {
  ParkMoveSettings park;
  // When set, the walk back is checked against this band once it has settled, as every station move is:
  // a lock whose arm does not answer or stands elsewhere must not pass as parked.
  std::optional<Counts6> arrival_tolerance{};
};
using ArmJob = std::variant<ReadPositionsJob, JointMoveJob, ReleaseTorqueJob, LockTorqueJob>;

// "read current coordinates", "joint move", ...: what a job was for, in error texts.
const char* arm_job_action(const ArmJob& job);

struct TorqueReport {
  enum class Action { lock, release };
  Action action = Action::lock;
  Counts6 park{};
  std::vector<uint8_t> written;
  std::optional<JointMoveReport> move;
  std::optional<ParkConfirmation> confirmation;
  std::optional<StationError> walk_error;
  bool refused = false;
};

using ArmOutcome = std::variant<ArmReadback, JointMoveReport, TorqueReport>;
using ArmJobReply = Result<ArmOutcome, StationError>;

std::vector<std::string> render_torque_report(const TorqueReport& r);

class ArmPort {
 public:
  virtual ~ArmPort() = default;
  // Sends one job and blocks until the worker has finished it (a move includes its whole wait).
  // Channel failures come back as arm_worker_unavailable.
  virtual ArmJobReply submit_arm_job(ArmJob job) = 0;
  virtual bool arm_worker_alive() const = 0;
};

namespace detail {
struct JobChannel;
struct WorkerShared;
}  // namespace detail

// The worker proxy: the ArmPort the station holds. Destroying it (drop_arm_worker_handle) closes its
// sending half and lets the thread go without waiting; the worker finishes the job in hand and ends.
class ArmWorkerProxy final : public ArmPort {
 public:
  ~ArmWorkerProxy() override;
  ArmJobReply submit_arm_job(ArmJob job) override;
  bool arm_worker_alive() const override;

  // Another handle on the same worker (the walk thread holds one); it owns no thread handle.
  std::unique_ptr<ArmWorkerProxy> clone() const;
  // Drops this handle's sender and, when this handle owns the thread, waits for the worker to end
  // and returns the link it held (nothing while another handle keeps the channel open).
  std::optional<SerialTransport> close_and_join();

 private:
  friend Result<std::unique_ptr<ArmWorkerProxy>, StationError> start_arm_worker(SerialTransport,
                                                                                std::shared_ptr<StationClock>);
  ArmWorkerProxy() = default;
  std::shared_ptr<detail::JobChannel> channel_;
  // Read by submitting threads while another thread may close the handle.
  std::atomic<bool> has_sender_{false};
  std::shared_ptr<detail::WorkerShared> shared_;
  std::thread thread_;
};

// Starts "station-arm" with the open link and the clock.
Result<std::unique_ptr<ArmWorkerProxy>, StationError> start_arm_worker(SerialTransport transport,
                                                                       std::shared_ptr<StationClock> clock);
inline void drop_arm_worker_handle(std::unique_ptr<ArmWorkerProxy>& port) {
  port.reset();
}

// Fixed when the walk thread starts.
struct WalkSettings {
  std::chrono::duration<double> timeout{20.0};
  std::chrono::duration<double> settle{0.3};
  JointLimits limits{};
  uint16_t speed = 300;
  uint16_t time_ms = 800;
  MoveMode mode = MoveMode::exact;
};

// The walk settings as the configuration holds them now: a reload after a write-back replaces them,
// and each walk reads them when it starts.
class WalkSettingsSlot {
 public:
  explicit WalkSettingsSlot(WalkSettings settings) : settings_(settings) {}
  WalkSettings read() const {
    std::lock_guard held(mutex_);
    return settings_;
  }
  void store(const WalkSettings& settings) {
    std::lock_guard held(mutex_);
    settings_ = settings;
  }

 private:
  mutable std::mutex mutex_;
  WalkSettings settings_;
};

// The body of "station-walk"; returns when the owner state's stop flag is raised.
void edit_sync_walk_main(std::shared_ptr<WalkSettingsSlot> settings, std::shared_ptr<ArmOwnerState> owner,
                         std::unique_ptr<ArmPort> port);
// Starts "station-walk"; the caller raises the stop flag (ArmOwnerState::stop) and joins.
std::thread station_walk_thread_entry(std::shared_ptr<WalkSettingsSlot> settings, std::shared_ptr<ArmOwnerState> owner,
                                      std::unique_ptr<ArmPort> port);
inline std::thread station_walk_thread_entry(WalkSettings settings, std::shared_ptr<ArmOwnerState> owner,
                                             std::unique_ptr<ArmPort> port) {
  return station_walk_thread_entry(std::make_shared<WalkSettingsSlot>(settings), std::move(owner), std::move(port));
}

}  // namespace orx::station