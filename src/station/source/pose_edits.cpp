// Pose-table and speed edits of the configuration file from the station screen: one cell (with or
// without a walk there), group copies, added and deleted poses, and the walk speed. Every edit is
// written back line by line and re-read, unless a calibration run holds the arm.
#include <fmt/format.h>

#include "base/text.h"
#include "station/source/dispatcher.h"

namespace orx::station::source {
namespace {

// Runs the station screen's pose-table and walk-speed commands, one handler per request
// alternative, picked by run_pose_edit_command. Each handler checks the arm under the session
// hold, writes the configuration file, then reloads and rebuilds the plan and logs a line.
// Single-cell edits go through the plan store's edit_cell. Group copies, added poses and deleted
// poses go through source_writeback_target, a file-editing function and reload_and_rebuild. The
// speed edit keeps the arm hold for its whole run, including a file lock and
// reload_after_writeback. A failed reload does not fail the command; it comes back as the reply's
// reloaded flag.
constexpr const char* kAxisNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

// Under the arm session lock: fails with arm_busy when anyone holds the arm.
std::optional<StationCommandError> require_free_arm(const PoseEditParts& parts, const std::string& action) {
  // The hold is a scoped lock on the arm session, so both checks see one state; closed is tested
  // first, so a closed source reports closed rather than busy.
  auto arm = parts.arm.hold();
  if (arm->closed) return station_error_to_command_error(closed_source_error(action));
  // No current owner means the arm is free and the caller may go on; nullopt is the "proceed"
  // answer.
  if (!arm.owner().current_owner()) return std::nullopt;
  return arm_busy_error(arm.owner(), action);
}

// edit_cell does the write-back and the limit check; the log line reports the stored count and,
// when clamped, the count that was asked for. cell.axis indexes the six-entry name table, so it
// must be 0 to 5 here.
StationResult set_axis(const PoseEditParts& parts, const SetAxisRequest& cell) {
  auto edit = parts.plans.edit_cell(parts.arm, cell.movement, cell.pose, cell.axis, cell.text);
  if (!edit) return fail(edit.error());
  parts.log.push(fmt::format(
      "'Write pose': {}.{} axis {} set to {} ({})", cell.movement, cell.pose, kAxisNames[cell.axis], edit->new_count,
      edit->clamped ? fmt::format("clamped by joint_limits, you asked for {}", edit->requested) : "within limits"));
  return StationReply(std::move(*edit));
}

// The arm session is held only while the walk request is handed to the owner record; the returned
// outcome says whether the walk was requested.
WalkOutcome walk_to_row(const PoseEditParts& parts, const std::string& label, const Counts6& counts) {
  auto arm = parts.arm.hold();
  return request_walk(arm.owner(), label, counts);
}

StationResult nudge_to(const PoseEditParts& parts, const NudgeToRequest& request) {
  // With walk set, nothing is written: the arm is sent to the counts the cell already has in the
  // current plan, and a missing cell refuses instead of moving anywhere.
  if (request.walk) {
    const std::string label = fmt::format("{}.{}", request.movement, request.pose);
    auto counts = find_pose_table_counts(parts.plans.read().plan.planned, request.movement, request.pose);
    if (!counts)
      return fail(StationCommandError::make(
          "station_config", fmt::format("cannot read the counts of cell {}.{}: not guessing a target to drive the arm",
                                        base::echo_plain(request.movement), base::echo_plain(request.pose))));
    const WalkOutcome outcome = walk_to_row(parts, label, *counts);
    parts.log.push(fmt::format(
        "'Edit is sync': directly requesting a walk to {}'s current counts (this cell was not rewritten)", label));
    return StationReply(NudgeReply{std::nullopt, outcome});
  }
  // The same request is used as the cell to write when walk is off.
  const NudgeToRequest& cell = request;
  auto edit = parts.plans.edit_cell(parts.arm, cell.movement, cell.pose, cell.axis, cell.text);
  if (!edit) return fail(edit.error());
  const std::string label = fmt::format("{}.{}", cell.movement, cell.pose);
  WalkOutcome outcome;
  outcome.label = label;
  // An edit that changed nothing requests no walk, so a no-op write never moves the arm.
  if (!edit->changed) {
    outcome.requested = WalkRequested::unchanged;
  } else if (auto counts = find_pose_table_counts(parts.plans.read().plan.planned, cell.movement, cell.pose)) {
    outcome = walk_to_row(parts, label, *counts);
  } else {
    // If the rewritten cell cannot be found, the walk is refused and the edit's result is still
    // returned.
    outcome.requested = WalkRequested::refused;
    outcome.reason = "cannot read this cell's counts after the write-back: not guessing a target to drive the arm";
  }
  return StationReply(NudgeReply{std::move(*edit), std::move(outcome)});
}

StationResult clone_movement(const PoseEditParts& parts, const CloneMovementRequest& request) {
  if (auto busy = require_free_arm(parts, "add a pose group")) return fail(*busy);
  auto path = source_writeback_target(parts.arm);
  if (!path) return fail(path.error());
  // The group name that append_movement_group returns is used from here on, not request.name.
  auto created = append_movement_group(*path, request.source, request.name);
  if (!created) return fail(config_error_to_command_error(created.error()));
  // A reload failure is reported as reloaded=false, not as a command failure.
  const bool reloaded = parts.plans.reload_and_rebuild(parts.arm);
  std::vector<std::string> poses;
  {
    // The pose names are read from the configuration under a fresh hold, after the rebuild.
    auto arm = parts.arm.hold();
    poses = movement_pose_names(find_movement(arm->config.movements, *created));
  }
  parts.log.push(fmt::format("'Add group': copied {} from {} ({} poses)", *created, request.source, poses.size()));
  return StationReply(MovementCloned{*created, request.source, std::move(poses), reloaded});
}

StationResult add_pose(const PoseEditParts& parts, const AddPoseRequest& request) {
  const std::string& source_pose = request.from;
  Counts6 counts{};
  {
    auto arm = parts.arm.hold();
    if (arm->closed) return fail(station_error_to_command_error(closed_source_error("add pose")));
    if (arm.owner().current_owner()) {
      const std::string description = arm.owner().owner_description();
      return fail(StationCommandError::make("arm_busy", fmt::format("cannot add pose right now: {}", description)));
    }
    auto found = find_pose_counts(arm->config, request.movement, source_pose);
    if (!found) return fail(config_error_to_command_error(found.error()));
    counts = *found;
  }
  auto path = source_writeback_target(parts.arm);
  if (!path) return fail(path.error());
  // The file function takes the six counts as int64_t values.
  std::vector<int64_t> values(counts.begin(), counts.end());
  if (auto added = add_pose_to_movement(*path, request.movement, request.pose, values); !added)
    return fail(config_error_to_command_error(added.error()));
  const bool reloaded = parts.plans.reload_and_rebuild(parts.arm);
  parts.log.push(fmt::format("'Add pose': {}.{} copied {} from {}", request.movement, request.pose,
                             joint_counts_text(ArmReadback{counts}), source_pose));
  return StationReply(PoseAdded{request.movement, request.pose, source_pose, counts, reloaded});
}

StationResult delete_pose(const PoseEditParts& parts, const DeletePoseRequest& request) {
  // The same order as the group copy: free arm, write-back path, file edit, then reload and log.
  if (auto busy = require_free_arm(parts, "delete pose")) return fail(*busy);
  auto path = source_writeback_target(parts.arm);
  if (!path) return fail(path.error());
  if (auto deleted = delete_pose_from_movement(*path, request.movement, request.pose); !deleted)
    return fail(config_error_to_command_error(deleted.error()));
  const bool reloaded = parts.plans.reload_and_rebuild(parts.arm);
  parts.log.push(fmt::format("'Delete pose': {}.{} removed from the config", request.movement, request.pose));
  return StationReply(PoseDeleted{request.movement, request.pose, reloaded});
}

StationResult set_move_speed(const PoseEditParts& parts, const SetMoveSpeedRequest& request) {
  const int64_t requested = request.speed;
  // The hold stays for the whole function, across the file write and the reload.
  auto arm = parts.arm.hold();
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error("set the walk speed")));
  auto path = writeback_target(arm->config);
  if (!path) return fail(config_error_to_command_error(path.error()));
  // The speed is clamped to 1..3400, and park_time is 20000 divided by it with integer division.
  // For example, a request of 5000 gives speed 3400 and park_time 5, and the log shows 20000/5 =
  // 4000. A request of 0 or less becomes 1 with park_time 20000, but clamped stays false, since it
  // flags only values above 3400.
  const uint16_t speed = static_cast<uint16_t>(std::clamp<int64_t>(requested, 1, 3400));
  const bool clamped = requested > 3400;
  const uint16_t park_time = static_cast<uint16_t>(20000 / speed);

  auto lock = lock_config_file(*path);
  auto outcome = write_robot_speed_keys(*path, speed, park_time);
  if (!outcome) return fail(config_error_to_command_error(outcome.error()));
  ArmOwnerState& owner = arm.owner();
  // No backup means the keys already held this speed and no file was written.
  if (!outcome->backup) {
    owner.log(
        fmt::format("walk speed is already {} (both paths use this number): no file written and "
                    "the arm was not moved",
                    speed));
  } else {
    owner.log(fmt::format(
        "walk speed set to {}: move_speed / park_speed = {} (sync writes the speed register directly), "
        "park_time_ms = {} (the firmware derives speed = 20000/time_ms, about {}){}; backup {}",
        speed, speed, park_time, 20000 / park_time,
        clamped ? fmt::format("; requested {} exceeds the firmware upper bound, clamped to {}", requested, speed) : "",
        outcome->backup->string()));
  }
  // The file lock is released before the reload, while the arm hold is kept.
  lock.unlock();
  const bool reloaded = parts.plans.reload_after_writeback(arm);
  // The new configuration is published only when the reload succeeded.
  if (reloaded) parts.plans.publish(arm->config);
  // The report carries the move speed found in the file before the write; write is set only when a
  // backup was made.
  const RobotSettingsWriteback report = new_robot_settings_writeback(
      *path, outcome->backup ? std::optional<WriteOutcome>(WriteOutcome{*outcome->backup}) : std::nullopt,
      outcome->previous_move_speed, speed, clamped, park_time);
  return StationReply(
      MoveSpeedSet{report.previous_move_speed, speed, park_time, report.write.has_value(), clamped, reloaded});
}

}  // namespace

StationResult run_pose_edit_command(const PoseEditParts& parts, const StationRequest& request) {
  // The first matching alternative wins; a request of any other kind is an internal error.
  if (auto* r = std::get_if<SetAxisRequest>(&request)) return set_axis(parts, *r);
  if (auto* r = std::get_if<NudgeToRequest>(&request)) return nudge_to(parts, *r);
  if (auto* r = std::get_if<CloneMovementRequest>(&request)) return clone_movement(parts, *r);
  if (auto* r = std::get_if<AddPoseRequest>(&request)) return add_pose(parts, *r);
  if (auto* r = std::get_if<DeletePoseRequest>(&request)) return delete_pose(parts, *r);
  if (auto* r = std::get_if<SetMoveSpeedRequest>(&request)) return set_move_speed(parts, *r);
  return fail(StationCommandError::internal("not a pose-table command"));
}

}  // namespace orx::station::source
