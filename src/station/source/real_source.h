// The hardware station source: it owns the arm worker, the arm session (with its walk and timer
// threads), the plan store, the calibration run, the board upload state, the station log, the
// station camera and the view switches. Opening, the snapshot and the arm check live here; the command
// dispatcher is in dispatcher.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "station/config/config.h"
#include "station/config/config_file_write.h"
#include "station/config/config_writeback.h"
#include "station/source/arm_session.h"
#include "station/source/deploy_transport.h"
#include "station/source/plan_store.h"
#include "station/source/station_log.h"
#include "station/source/station_services.h"
#include "station/source/station_source.h"
#include "station/source/view_state.h"

namespace orx::station::source {

struct OpenOptions;
struct RunStartParts;
struct UploadParts;
class RealStationSource;
Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
    const std::filesystem::path& config_path, std::shared_ptr<live_camera::StationCamera> camera, OpenOptions options);

class RealStationSource final : public StationSource, public std::enable_shared_from_this<RealStationSource> {
 public:
  ~RealStationSource() override;

  std::shared_ptr<live_camera::StationCamera> camera() override { return camera_; }
  StationSnapshot snapshot() override;
  StationResult command(const StationRequest& request) override;
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) override;
  StationCapability capability() override;
  Result<std::string, StationCommandError> probe_arm() override;
  std::optional<std::filesystem::path> config_path() override;
  std::chrono::milliseconds run_stop_bound() override;
  RunStopReport stop_run(std::chrono::milliseconds run_wait) override;

  StationLog& station_log() { return log_; }
  ArmSession& arm_session() { return *arm_; }
  // The upload's parts, for the upload command and the run's automatic upload.
  UploadParts upload_parts();
  // ---- for the tests ----
  PlanStore& plans() { return *plans_; }
  runs::CalibrationRun& calibration_run() { return *run_; }
  // The last upload or restore on the board, as the board work's owner has it.
  DeployStatus deploy_status() const { return source::deploy_status(*services_->uploads); }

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

 private:
  friend struct SourceAssembly;
  friend Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
      const std::filesystem::path&, std::shared_ptr<live_camera::StationCamera>, OpenOptions);
  RealStationSource() = default;
  RunStartParts run_start_parts();

  std::string origin_;
  std::shared_ptr<ArmSession> arm_;
  std::shared_ptr<const StationServices> services_;
  std::shared_ptr<DeployTransport> deploy_transport_;
  DeployTransportSettings deploy_settings_;
  StationLog log_;
  std::unique_ptr<PlanStore> plans_;
  std::shared_ptr<live_camera::StationCamera> camera_;
  StationViewState view_;
  std::shared_ptr<ArmWorkerProxy> worker_;
  std::string port_;
  std::mutex release_mutex_;
  bool released_ = false;
  std::mutex run_starts_;
  // Last, so that it goes first: its thread works with the parts above until it is joined.
  std::unique_ptr<runs::CalibrationRun> run_;
};

struct OpenOptions {
  std::optional<std::string> selected_port;
  std::optional<std::filesystem::path> output_root;
  std::shared_ptr<StationClock> clock;  // the real clock when absent
  // The run thread, run history, board transport and upload gate; none: a source that has none of them.
  std::shared_ptr<const StationServices> services;
};

// Validates the configuration, chooses and opens the serial port, starts "station-arm", "station-walk"
// and the manual-window timer, and assembles the source.
Result<std::shared_ptr<RealStationSource>, StationCommandError> open_station_source(
    const std::filesystem::path& config_path, std::shared_ptr<live_camera::StationCamera> camera,
    OpenOptions options = {});

// The joint counts the arm reports now (refused while the torque is released for manual teaching).
Result<ArmReadback, StationError> read_current_pose(const ArmHold& arm);
// "Joint 1=... Joint 6=...".
std::string joint_counts_text(const ArmReadback& readback);
// The torque report's verdict for a torque job.
Result<TorqueReport, StationError> torque_job_verdict(const TorqueReport& report, const char* action);

}  // namespace orx::station::source