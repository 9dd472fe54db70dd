// The commands that move or read the arm directly: torque release and lock (the manual-teaching
// window), the safe pose, joint moves and the pose read-out.
#include <fmt/format.h>

#include "station/source/dispatcher.h"
#include "station/source/move_view.h"
#include "station/arm/torque_gate.h"

namespace orx::station::source {
namespace {

constexpr const char* kAxisNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

// Renders the window's limit as seconds when it is at least one second or exactly zero, otherwise
// as milliseconds: 600 s gives "600s", 0.25 s gives "250ms".
std::string window_length_text(std::chrono::duration<double> d) {
  const double s = d.count();
  if (s >= 1.0 || s == 0.0) {
    return fmt::format("{}s", s);
  }
  return fmt::format("{}ms", s * 1000.0);
}

// Closes an overdue window first, so an expired release is locked before anything else happens. A
// window that is already released answers ok without claiming the arm. Otherwise it claims the arm
// as manual with the walk-to-safe-pose notice, submits a ReleaseTorqueJob built from the held
// settings, and hands the claim back with the report. It opens the window only once the torque
// verdict passes.
StationResult release_torque(const ArmCommandParts& parts, const ArmHold& arm) {
  ArmOwnerState& owner = arm.owner();
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
  if (parts.arm.manual_window().released) {
    owner.log("Manual teaching in progress: the torque is already released, nothing to do");
    return StationReply();
  }
  const ArmSettings& s = arm->settings;
  // The confirmation band is written joint by joint and separated by spaces, for example "Joint
  // 1≤t0 Joint 2≤t1 …", using the six tolerance values.
  std::string band;
  for (int axis = 0; axis < 6; ++axis) {
    if (axis) band += ' ';
    band += fmt::format("{}≤{}", kAxisNames[axis], s.tolerance[axis]);
  }
  auto claim = owner.claim(
      ArmOwnerKind::manual, "release torque", {},
      fmt::format("walk to the safe pose once before releasing torque: park {} ({} mode).\n  confirmation channel "
                  "{}; confirmation band {}{}; park_confirm_required = {} ({}).\n  Note: the confirmation band "
                  "takes part in no motion decision; it only decides `confirmed` in this reply -- joint motion "
                  "is open loop, so no reading can prove where this move ended up.",
                  render_counts_readback(s.park_counts), move_mode_text(s.park_mode),
                  s.confirm_channel_0x38 ? "0x38" : "0x0B", band,
                  s.tolerance_provisional
                      ? "(provisional tolerance: the config has no park_counts_tolerance, so the built-in "
                        "provisional value is used; measure it again after changing the arm or the calibration "
                        "board)"
                      : "",
                  s.confirm_required ? "true" : "false",
                  s.confirm_required
                      ? "refuses to release torque when unconfirmed, and writes no servo"
                      : "report-only: releases even when unconfirmed, and the conclusion goes into the reply and the "
                        "log"));
  // A refused claim returns before any job is built, so nothing reaches the arm.
  if (!claim) return fail(station_error_to_command_error(claim.error()));
  ReleaseTorqueJob job;
  job.park = ParkMoveSettings{s.park_counts, s.limits, s.park_speed, s.park_time_ms, s.park_mode, s.settle, s.timeout};
  job.tolerance = s.tolerance;
  job.confirm_required = s.confirm_required;
  job.channel_0x38 = s.confirm_channel_0x38;
  auto reply = arm->port->submit_arm_job(job);
  if (!reply) {
    // On a failed submit the claim is handed back with the failure line, so the owner record does
    // not stay claimed by this release.
    claim->hand_back({fmt::format("releasing torque failed: {}", describe_station_error(reply.error()))});
    return fail(station_error_to_command_error(reply.error()));
  }
  // The reply is a variant. Any alternative other than TorqueReport is reported as an internal
  // error.
  auto* report = std::get_if<TorqueReport>(&*reply);
  if (!report)
    return fail(station_error_to_command_error(StationError::internal("the release job returned no torque report")));
  // The report's lines are handed back before the verdict is checked, so the log carries them even
  // when the verdict then fails the command.
  claim->hand_back(render_torque_report(*report));
  if (auto verdict = torque_job_verdict(*report, "release torque"); !verdict)
    return fail(station_error_to_command_error(verdict.error()));
  // The window's timer wakes as it opens and starts counting down.
  owner.open_manual_window(arm.clock().now(), [](std::chrono::duration<double> limit) {
    return fmt::format(
        "Torque released (manual teaching window): you can move the arm by hand to the position to record; "
        "\"Read\" and \"Record current position\" still work.\n  Note: it will not hold itself after you "
        "let go; support it before letting go.\n  The window lasts at most {}; on timeout the torque is "
        "retracted automatically and the arm returns to the safe pose. You can also click \"Lock torque "
        "(return to the safe pose)\" to end it early.",
        window_length_text(limit));
  });
  return StationReply();
}

// Like release, it first closes an overdue window. It then claims the arm as handoff and runs the
// park move with the park counts, mode, speed and time.
StationResult safe(const ArmCommandParts& parts, const ArmHold& arm) {
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
  auto move = arm.owner().claim(ArmOwnerKind::handoff, "return to the safe pose");
  if (!move) return fail(station_error_to_command_error(move.error()));
  // The view is captured before the move so that stands_still can compare the camera afterwards. A
  // live image that did not change counts as an unconfirmed park.
  const MoveView view = MoveView::before_move(parts.camera, arm->config.calibration.pattern);
  auto moved = run_joint_move_job(arm, std::move(*move), "safe pose", arm->settings.park_counts,
                                  arm->settings.park_mode, arm->settings.park_speed, arm->settings.park_time_ms);
  if (!moved) return fail(station_error_to_command_error(moved.error()));
  for (auto& line : render_move_report(*moved)) parts.log.push(std::move(line));
  // The operator reaches for this command when a park failed: it must not answer ok for the arm state
  // the park calls failed, and leaves the station where a doubted lock leaves it.
  std::optional<StationError> doubted;
  // The report's own doubt is checked first and carries its unconfirmed reason. Only an undoubted
  // move is then checked against the camera view.
  if (move_in_doubt(*moved))
    doubted = StationError::park_unconfirmed(*moved->unconfirmed);
  else if (auto still = view.stands_still(*moved, "the move to the safe pose"))
    doubted = StationError::park_unconfirmed(*still);
  // A doubted park moves the owner record to ERROR with the warning lines, and the command fails
  // instead of answering ok.
  if (doubted) {
    arm.owner().settle_state(
        StationState::ERROR,
        {fmt::format("the joint move back to the safe pose was sent: {}", describe_station_error(*doubted)),
         "  the arm may not be in the safe pose: confirm by hand before operating it"});
    return fail(station_error_to_command_error(*doubted));
  }
  // A park that the position cache could not confirm, but that nothing doubted, still succeeds. It
  // carries the note in the reply.
  if (moved->unconfirmed) moved->note = unconfirmed_park_note(*moved->unconfirmed);
  return StationReply(std::move(*moved));
}

// Passes the request's counts, mode and speed to move_joint_job. It logs the rendered report lines
// before replying with the report itself.
StationResult move_joint(const ArmCommandParts& parts, const ArmHold& arm, const MoveJointRequest& request) {
  auto moved = move_joint_job(arm, request.counts, request.mode, request.speed);
  if (!moved) return fail(station_error_to_command_error(moved.error()));
  for (auto& line : render_move_report(*moved)) parts.log.push(std::move(line));
  return StationReply(std::move(*moved));
}

// Logs the read-out with the caveat that it comes from the AT32 cache and may predate the motion
// that just ended.
StationResult read_pose(const ArmCommandParts& parts, const ArmHold& arm) {
  auto read = read_current_pose(arm);
  if (!read) return fail(station_error_to_command_error(read.error()));
  const std::string readout = joint_counts_text(*read);
  parts.log.push(
      fmt::format("'Read': joint counts {} (AT32 cache, possibly not the motion that just finished)", readout));
  return StationReply(PoseReading{read->positions, readout});
}

}  // namespace

StationResult run_arm_command(const ArmCommandParts& parts, const StationRequest& request) {
  const StationCommandKind kind = request_kind(request);
  // Every arm command holds the arm session for its whole length.
  auto arm = parts.arm.hold();
  // A source closed by a configuration switch refuses every arm command here, before any dispatch.
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error(station_command_name(kind))));
  switch (kind) {
    case StationCommandKind::release_torque:
      return release_torque(parts, arm);
    // The lock captures a camera view before parking. A park that was only unconfirmed answers
    // with a ParkNote rather than failing.
    case StationCommandKind::lock_torque: {
      const MoveView view = MoveView::before_move(parts.camera, arm->config.calibration.pattern);
      auto locked = lock_torque_and_park(arm, &view);
      if (!locked) return fail(station_error_to_command_error(locked.error()));
      if (locked->unconfirmed) return StationReply(ParkNote{unconfirmed_park_note(*locked->unconfirmed)});
      return StationReply();
    }
    case StationCommandKind::safe:
      return safe(parts, arm);
    case StationCommandKind::move_joint:
      return move_joint(parts, arm, std::get<MoveJointRequest>(request));
    case StationCommandKind::read_pose:
      return read_pose(parts, arm);
    // Any command kind without a case here falls through to the internal "not an arm command"
    // error.
    default:
      break;
  }
  return fail(StationCommandError::internal("not an arm command"));
}

}  // namespace orx::station::source
