// The hardware station source: it owns the arm through its worker and walk threads, the pose plan,
// the run's shared state, the board upload state, the station log, the station camera and the view
// switches. Opening, the snapshot, the arm check, the manual-teaching window and the reload after a
// configuration write-back live here; the command dispatcher is in dispatcher.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "station/arm/arm_owner.h"
#include "station/arm/arm_worker.h"
#include "station/config/config.h"
#include "station/config/config_cell_edit.h"
#include "station/config/config_file_write.h"
#include "station/config/config_writeback.h"
#include "station/config/pose_plan.h"
#include "station/source/deploy_transport.h"
#include "station/source/run_context.h"
#include "station/source/station_source.h"
#include "station/source/view_state.h"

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

// What arm operations work with; guarded by ArmSession::mutex (the arm session lock).
struct ArmSession {
  std::mutex mutex;
  StationConfig config;
  ArmSettings settings;
  std::shared_ptr<ArmPort> port;
  std::shared_ptr<StationClock> clock;
  std::shared_ptr<ArmOwnerState> owner;
  // The calibration run's hold on the arm, from its start until it has parked (or never started).
  std::optional<ArmClaim> run_claim;
  // Set (under this lock) when a configuration switch took the arm away from this source: from then on
  // every arm job is refused, so nothing can move or release the arm of a source being closed.
  bool closed = false;
};
// The refusal of every arm operation on a closed source.
StationError closed_source_error(const std::string& action);
WalkSettings walk_settings_from(const StationConfig& config);

struct ManualWindowStatus {
  bool released = false;
  std::optional<uint64_t> seconds_left;
  bool pending = false;
};
ManualWindowStatus manual_window_status(ArmOwnerState& owner, StationClock& clock);

// Both run with the arm session lock held by the caller.
Result<ManualWindowStatus, StationError> lock_torque_and_park(ArmSession& arm);
Status<StationError> enforce_manual_window_limit(ArmSession& arm);

// The published pose plan and the joint ranges the snapshot shows with it.
struct PlanSlot {
  PosePlan plan;
  std::map<std::string, std::pair<int32_t, int32_t>> joint_ranges;
};

struct OpenOptions;
class RealStationSource;
Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
    const std::filesystem::path& config_path, std::shared_ptr<live_camera::StationCamera> camera, OpenOptions options);

class RealStationSource final : public StationSource, public std::enable_shared_from_this<RealStationSource> {
 public:
  ~RealStationSource() override;

  std::shared_ptr<live_camera::StationCamera> camera() override { return camera_; }
  StationSnapshot snapshot() override;
  CommandResult command(StationCommandKind kind, const nlohmann::json& args) override;
  StationResult command(const StationRequest& request) override;
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) override;
  StationCapability capability() override;
  Result<std::string, StationCommandError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() override;

  // ---- shared routines of the commands, the run start and the upload trigger ----
  void push_station_log(std::string line);
  std::vector<std::string> station_log_lines();
  std::unique_lock<std::mutex> lock_arm() { return std::unique_lock<std::mutex>(arm_->mutex); }
  ArmSession& arm() { return *arm_; }
  ArmOwnerState& owner() { return *owner_; }
  // The pose plan's write lock, and whether the caller must poison it on release.
  std::unique_lock<std::shared_mutex> lock_config_for_write() {
    return std::unique_lock<std::shared_mutex>(plan_mutex_);
  }
  PlanSlot& plan_slot() { return plan_; }
  PlanSlot read_plan();
  void publish_plan(const StationConfig& config);
  // With the arm session lock held: re-reads the file into the held configuration (not while a run
  // holds the arm); true when it was replaced.
  bool reload_config_after_writeback();
  // Reload, and on success a new plan; takes the arm session lock itself.
  bool reload_and_rebuild_plan();
  Result<ArmReadback, StationError> read_current_pose();
  ManualWindowStatus manual_window();
  const std::string& origin() const { return origin_; }
  StationRunContext& run_context() { return *run_; }
  std::shared_ptr<StationRunContext> run_context_handle() { return run_; }
  DeployStatusSlot& deploy_status() { return *deploy_status_; }
  std::shared_ptr<DeployStatusSlot> deploy_status_handle() { return deploy_status_; }
  std::shared_ptr<DeployTransport> deploy_transport() { return deploy_transport_; }
  const DeployTransportSettings& deploy_settings() const { return deploy_settings_; }
  StationViewState& view() { return view_; }

  // The first step of a configuration switch, under the arm session lock: refuses (with what is under
  // way) while a run, a torque job or the manual-teaching window holds the arm, otherwise closes the
  // source to arm operations for good. A command that takes the arm lock afterwards is refused; one that
  // held it before has finished, so what it left (an open manual window) is seen here.
  std::optional<std::string> close_for_switch();
  // Stops the walk thread and the window's timer and closes the arm worker, so the serial port is
  // free for another source; later arm operations on this source fail as "worker unavailable". Safe to
  // call more than once and from several threads: only the first call does the work.
  void release_arm();
  // The serial port this source opened.
  const std::string& serial_port() const { return port_; }

  // The cell edit: file write-back, reload and plan update under one hold of the arm session lock.
  Result<CellEditOutcome, StationCommandError> edit_pose_cell(const std::string& group, const std::string& pose,
                                                              int axis_index, const std::string& input);

 private:
  friend struct SourceAssembly;
  friend Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
      const std::filesystem::path&, std::shared_ptr<live_camera::StationCamera>, OpenOptions);
  RealStationSource() = default;
  void manual_timer_main();

  std::string origin_;
  std::shared_ptr<ArmOwnerState> owner_;
  std::shared_ptr<ArmSession> arm_;
  std::shared_ptr<StationRunContext> run_;
  std::shared_ptr<DeployTransport> deploy_transport_;
  DeployTransportSettings deploy_settings_;
  std::shared_ptr<DeployStatusSlot> deploy_status_;
  std::shared_mutex plan_mutex_;
  PlanSlot plan_;
  std::mutex log_mutex_;
  std::deque<std::string> station_log_;
  std::shared_ptr<live_camera::StationCamera> camera_;
  StationViewState view_;
  std::optional<std::thread> walk_thread_;
  std::shared_ptr<WalkSettingsSlot> walk_settings_;
  std::shared_ptr<ArmWorkerProxy> worker_;
  std::thread manual_timer_;
  std::string port_;
  std::mutex release_mutex_;
  bool released_ = false;
};

inline constexpr size_t kStationLogLimit = 100;

struct OpenOptions {
  std::optional<std::string> selected_port;
  std::optional<std::filesystem::path> output_root;
  std::shared_ptr<StationClock> clock;  // the real clock when absent
};

// Validates the configuration, chooses and opens the serial port, starts "station-arm", "station-walk"
// and the manual-window timer, and assembles the source.
Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
    const std::filesystem::path& config_path, std::shared_ptr<live_camera::StationCamera> camera,
    OpenOptions options = {});

// "Joint 1=... Joint 6=...".
std::string joint_counts_text(const ArmReadback& readback);
// The torque report's verdict for a torque job.
Result<TorqueReport, StationError> torque_job_verdict(const TorqueReport& report, const char* action);

}  // namespace orx::station::source