// Routines the station commands, the run start and the run thread share: the run end, joint-move jobs,
// walk requests and configuration helpers.
#include <fmt/format.h>

#include "station/source/dispatcher.h"
#include "station/arm/torque_gate.h"

namespace orx::station::source {

// Works within one hold of the arm session. Queued walks are dropped first. When the drop succeeds
// and answers false, the run is handed back with no messages and no park is tried. When it answers
// true, a handoff claim taken over the run drives the arm to the configured safe pose. When the
// drop fails, parking is skipped.
Result<runs::ParkReport, StationError> end_calibration_run(ArmSession& session, StationLog& log, ArmClaim run,
                                                           runs::RunEnd end) {
  auto arm = session.hold();
  ArmOwnerState& owner = arm.owner();
  std::optional<StationError> error;
  auto dropped = owner.drop_walks_at_run_end("end the calibration run", run.held(), [](const WalkTarget& target) {
    return fmt::format(
        "Calibration finished: dropped the queued walk {} (no walk is "
        "carried over when the run ends; go back to the safe pose first)",
        walk_target_text(target));
  });
  // This is the only path that returns success without any joint move.
  if (dropped && !*dropped) {
    run.hand_back();
    return runs::ParkReport{};
  }
  if (!dropped) error = dropped.error();
  const char* const kHandedBack =
      end == runs::RunEnd::not_computed
          ? "Calibration run: ended with no computation result; the arm is handed back to idle tools"
          : "Calibration run: computation finished; the arm is handed back to idle tools";
  constexpr const char* kHoldTheArm =
      "  ownership has been handed back to the operator: hold the arm, then click \"Lock torque (return "
      "to the safe pose)\"";
  if (!error) {
    // The claim is taken with ArmOwnerKind::run listed, letting the handoff claim follow the run
    // claim the call still holds.
    auto move = owner.claim(ArmOwnerKind::handoff, "end the calibration run", {ArmOwnerKind::run});
    auto moved = move
                     ? run_joint_move_job(arm, std::move(*move), "safe pose", arm->settings.park_counts,
                                          arm->settings.park_mode, arm->settings.park_speed, arm->settings.park_time_ms)
                     : Result<JointMoveReport, StationError>(fail(move.error()));
    // A move that is not in doubt but carries an `unconfirmed` note still counts as done: the run
    // is handed back, and the note is logged and returned in the ParkReport.
    if (moved && !move_in_doubt(*moved)) {
      run.hand_back({end == runs::RunEnd::calibrated
                         ? "Calibration complete"
                         : "Calibration run ended without a calibration: its result line says why"});
      if (!moved->unconfirmed) return runs::ParkReport{};
      // Frames written are not an arm at its pose: an arm whose position cache cannot say where the
      // joints went is reported as such, never as parked.
      log.push(fmt::format(
          "The arm was sent back to the safe pose, but it cannot confirm that it got there ({}); check the arm "
          "before operating it",
          *moved->unconfirmed));
      return runs::ParkReport{moved->unconfirmed};
    }
    // A move that was sent but is in doubt becomes park_unconfirmed built from its `unconfirmed`
    // text. Its hand-back messages are the failure, the hold-the-arm instruction and the
    // handed-back line, in that order.
    if (moved) {
      // Sent, but the arm did not answer or reads off the safe pose: the park did not happen as far as
      // anyone can tell.
      error = StationError::park_unconfirmed(*moved->unconfirmed);
      run.hand_back({fmt::format("failed to end the calibration run: {}", describe_station_error(*error)), kHoldTheArm,
                     kHandedBack});
    } else {
      run.hand_back(
          {fmt::format("failed to end the calibration run: the joint move back to the safe pose was not sent: {}",
                       describe_station_error(moved.error())),
           kHoldTheArm, kHandedBack});
      error = moved.error();
    }
  } else if (run.held()) {
    run.hand_back({kHandedBack});
  } else {
    owner.settle_state(StationState::IDLE, {kHandedBack});
  }
  // Every failure path above reaches this point with `error` set, so the operator is always warned
  // that the arm may be off the safe pose.
  log.push(
      fmt::format("Parking failed ({}): arm ownership has been handed back, but the arm may not be "
                  "in the safe pose; confirm by hand before operating it",
                  describe_station_error(*error)));
  return fail(*error);
}

// The target, mode, speed and time come from the arguments. Settle, timeout, limits and arrival
// tolerance always come from the arm's settings. On a move report the claim is handed back with
// the rendered report; on any other reply it is left to its end.
Result<JointMoveReport, StationError> run_joint_move_job(const ArmHold& arm, ArmClaim move, const std::string& label,
                                                         const Counts6& targets, MoveMode mode, uint16_t speed,
                                                         uint16_t time_ms) {
  arm.owner().log(fmt::format("{}: {}", label, render_counts_readback(targets)));
  JointMoveJob job;
  job.move.label = label;
  job.move.targets = targets;
  job.move.mode = mode;
  job.move.speed = speed;
  job.move.time_ms = time_ms;
  job.move.settle = arm->settings.settle;
  job.move.timeout = arm->settings.timeout;
  job.move.limits = arm->settings.limits;
  // Every move of the station is checked against the safe pose's tolerance band once it has settled:
  // a silent or stuck joint must not pass as a move that went through.
  job.move.arrival_tolerance = arm->settings.tolerance;
  auto reply = arm->port->submit_arm_job(job);
  if (!reply) return fail(reply.error());  // the claim's end hands the arm back
  if (auto* report = std::get_if<JointMoveReport>(&*reply)) {
    move.hand_back(render_move_report(*report));
    return *report;
  }
  return fail(StationError::internal("the joint move job returned no move report"));
}

Result<JointMoveReport, StationError> move_joint_job(const ArmHold& arm, const Counts6& counts,
                                                     std::optional<MoveMode> mode, std::optional<uint16_t> speed) {
  // A zero speed is refused before the window check and before any claim. An absent mode or speed
  // falls back to park_mode or move_speed, and the time is always park_time_ms.
  if (speed && *speed == 0) return fail(StationError::invalid_speed());
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(ok.error());
  auto move = arm.owner().claim(ArmOwnerKind::handoff, "move a joint");
  if (!move) return fail(move.error());
  return run_joint_move_job(arm, std::move(*move), "move_joint", counts, mode.value_or(arm->settings.park_mode),
                            speed.value_or(arm->settings.move_speed), arm->settings.park_time_ms);
}

WalkOutcome request_walk(ArmOwnerState& owner, const std::string& label, const Counts6& counts) {
  WalkOutcome out;
  out.label = label;
  auto offered = owner.request_walk(WalkTarget{label, counts});
  if (!offered) {
    out.requested = WalkRequested::refused;
    out.reason = fmt::format("cannot {} right now: {}", "walk here", arm_owner_description(offered.error()));
    return out;
  }
  // The offer's enum value indexes this table, so ordinal 0 gives moving and 3 gives unchanged.
  // The table's order must follow that enum's order.
  static constexpr WalkRequested kRequested[] = {WalkRequested::moving, WalkRequested::queued, WalkRequested::replaced,
                                                 WalkRequested::unchanged};
  out.requested = kRequested[static_cast<int>(*offered)];
  return out;
}

std::optional<Counts6> find_pose_table_counts(const std::vector<PoseTableRow>& rows, const std::string& movement,
                                              const std::string& pose) {
  // Rows without a pose never match, and the first row matching both movement and pose wins.
  for (const auto& row : rows)
    if (row.movement == movement && row.pose && *row.pose == pose) return row.cells;
  return std::nullopt;
}

// Gives the first group with that name. The pointer points into `groups` and is valid only while
// the vector stays unchanged.
const MovementGroup* find_movement(const std::vector<MovementGroup>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

std::vector<std::string> movement_pose_names(const MovementGroup* group) {
  std::vector<std::string> out;
  // A null group gives an empty list.
  if (!group) return out;
  for (const auto& [name, counts] : group->poses) out.push_back(name);  // the map keeps byte order
  return out;
}

Result<std::filesystem::path, StationCommandError> source_writeback_target(ArmSession& session) {
  auto arm = session.hold();
  const auto& path = arm->config.config_path;
  // A config read from a file writes back to that file; one built in memory has no path and is
  // refused with a WriteFailed config error.
  if (path) return *path;
  return fail(config_error_to_command_error(ConfigError::WriteFailed{
      "<in-memory config>",
      "this config was not read from a file (from_toml_str), so there is no file to write back to"}));
}

// Gives arm_busy, with the current owner's description after the action, as in "cannot <action>
// right now: <owner>".
StationCommandError arm_busy_error(ArmOwnerState& owner, const std::string& action) {
  const std::string description = owner.owner_description();
  return StationCommandError::make("arm_busy", fmt::format("cannot {} right now: {}", action, description));
}

}  // namespace orx::station::source
