// The hardware source's command dispatcher and the routines its commands share: the run end, joint-move
// jobs, walk requests and the configuration helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "station/source/real_source.h"

namespace orx::station::source {

// ---- routines ----
// Parks the arm and hands it back at a run's end, ending the run's claim; a park that fails is told in
// the station log too, and so is one the arm's position cache cannot confirm. A park the arm gave a
// reason to doubt (no answer to the position read, a joint off the safe pose) fails.
// `end`: how the run ended (only a calibration that passed makes the log say "complete", and only a
// computation that finished makes it say so).
Result<runs::ParkReport, StationError> end_calibration_run(ArmSession& session, StationLog& log, ArmClaim run,
                                                           runs::RunEnd end);
// One joint move through `move` (a hand-off claim), under the arm session hold; the claim's end hands
// the arm back with the move report in the arm log.
Result<JointMoveReport, StationError> run_joint_move_job(const ArmHold& arm, ArmClaim move, const std::string& label,
                                                         const Counts6& targets, MoveMode mode, uint16_t speed,
                                                         uint16_t time_ms);
Result<JointMoveReport, StationError> move_joint_job(const ArmHold& arm, const Counts6& counts,
                                                     std::optional<MoveMode> mode, std::optional<uint16_t> speed);

WalkOutcome request_walk(ArmOwnerState& owner, const std::string& label, const Counts6& counts);

std::optional<Counts6> find_pose_table_counts(const std::vector<PoseTableRow>& rows, const std::string& movement,
                                              const std::string& pose);
const MovementGroup* find_movement(const std::vector<MovementGroup>& groups, const std::string& name);
std::vector<std::string> movement_pose_names(const MovementGroup* group);
// The file the held configuration was read from, to write back to.
Result<std::filesystem::path, StationCommandError> source_writeback_target(ArmSession& session);
StationCommandError arm_busy_error(ArmOwnerState& owner, const std::string& action);

// The command groups, each in its own file.
// What a stop's reply says of the run it stopped, from the stop's outcome and the run's published result:
// whether it was cancelled (by this stop, whoever then parked the arm) and the note on where the arm and
// the run's files are.
enum class StopEnded { by_itself, computation, cancelled };
struct StopVerdict {
  bool cancelled = false;
  std::string note;
};
StopVerdict stop_verdict(const runs::RunStopped& stopped, const std::optional<runs::RunResult>& result);

// What the arm commands work with: the arm session, the station log and the station camera (none
// without a camera link).
struct ArmCommandParts {
  ArmSession& arm;
  StationLog& log;
  std::shared_ptr<live_camera::StationCamera> camera;
};
// `safe` and `lock_torque` answer a walk to the safe pose as a park is judged: not ok when the arm gives
// a reason to doubt it, or when only its position cache cannot confirm it and the live camera's view did
// not change (the arm stands still); ok with a note when nothing can tell. A doubted park leaves the
// station in ERROR.
StationResult run_arm_command(const ArmCommandParts& parts, const StationRequest& request);
// What the pose-table and speed edits work with: the arm session (the held configuration and the
// owner), the plan store and the station log, nothing else of the source.
struct PoseEditParts {
  ArmSession& arm;
  PlanStore& plans;
  StationLog& log;
};
StationResult run_pose_edit_command(const PoseEditParts& parts, const StationRequest& request);
// What the upload trigger works with. The transport and the board work's owner are handles because the
// upload thread outlives the command (the owner, shared by every source, holds the thread and the
// upload's state); the arm owner and the run only refuse an upload, and the camera (when there is one)
// names the board the package may go to.
struct UploadParts {
  ArmSession& arm;
  StationLog& log;
  runs::CalibrationRun& run;
  const std::shared_ptr<DeployTransport>& transport;
  const std::shared_ptr<board::BoardUpload>& uploads;
  const std::shared_ptr<live_camera::StationCamera>& camera;
};
// What a run start (and its teach step) works with: the run and its ports' parts (the arm session, the
// log, the upload and the camera); the board work's owner only refuses a start during an upload.
// `starts` lets one start at a time through from its running check to the run's start.
struct RunStartParts {
  ArmSession& arm;
  PlanStore& plans;
  StationLog& log;
  runs::CalibrationRun& run;
  std::mutex& starts;
  const StationServices& services;
  const std::string& origin;
  const std::shared_ptr<live_camera::StationCamera>& camera;
  UploadParts upload;
};
StationResult start_station_run(const RunStartParts& parts, const std::string& label, const RunStartArgs& args);
StationResult upload_calibration(const UploadParts& parts, const DeployRequest& request);
// What the board work's owner records of a station upload's answer.
board::UploadEnding deploy_ending(const DeployAnswer& outcome);

// A calibration run's move to one pose: under the arm session lock, and only with the run's claim held
// (a claim already handed back, or another owner in the way, refuses the move).
Result<JointMoveReport, StationError> move_for_run(ArmSession& session, const ArmClaim& run, const std::string& label,
                                                   const Counts6& counts, uint16_t speed);

}  // namespace orx::station::source