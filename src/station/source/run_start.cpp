// The start of a calibration run: the teach step, the deploy and configuration checks, the run table
// and skip list, the automatic 3 x 5 plan, the arm claim and the hand-over to the run thread.
#include <fmt/format.h>

#include "base/text.h"
#include "station/arm/torque_gate.h"
#include "station/live_camera/station_camera.h"
#include "station/arm/arm_instructions.h"
#include "station/config/run_plan.h"
#include "station/runs/run_loop.h"
#include "station/source/dispatcher.h"
#include "station/source/run_station_port.h"

namespace orx::station::source {
namespace {

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

StationResult refuse(std::string code, std::string message, std::optional<std::string> detail = std::nullopt) {
  return fail(StationCommandError::make(std::move(code), std::move(message), std::move(detail)));
}

StationResult teach_step(const RunStartParts& parts, const std::string& label) {
  auto arm = parts.arm.hold();
  const auto& groups = arm->config.movements;
  if (groups.empty()) {
    const std::string message =
        "The config has no movement group: automatic calibration has no nearest position to walk to";
    parts.log.push(message);
    return refuse("station_auto_poses_incomplete", message);
  }
  const MovementGroup& first = groups.front();
  auto center = first.poses.find("center");
  if (center == first.poses.end()) {
    parts.log.push(
        fmt::format("movement '{}' has no center pose: teach the center position first, then do automatic calibration",
                    first.name));
    return refuse("station_auto_poses_incomplete",
                  "The first movement group has no center pose: teach the center position first, then do automatic "
                  "calibration");
  }
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
  auto move = arm.owner().claim(ArmOwnerKind::handoff, "move a joint");
  if (!move) return fail(station_error_to_command_error(move.error()));
  auto moved = run_joint_move_job(arm, std::move(*move), "auto_teach", center->second, arm->settings.park_mode,
                                  arm->settings.move_speed, arm->settings.park_time_ms);
  if (!moved) return fail(station_error_to_command_error(moved.error()));
  for (auto& line : render_move_report(*moved)) parts.log.push(std::move(line));
  parts.log.push(
      fmt::format("'{}' teach step: sent a joint move to {}.center and waited out the estimated "
                  "travel + settle; this is open loop, with no position readback confirmation",
                  label, first.name));
  return StationReply(TeachStepDone{first.name, center->second, std::move(*moved)});
}

StationCommandError refusal(std::string code, std::string message) {
  return StationCommandError::make(std::move(code), std::move(message));
}

// An upload (which takes the camera's channel away) or a run still winding down is in the way.
std::optional<StationCommandError> refuse_while_busy(const RunStartParts& parts, const std::string& label) {
  if (parts.services.uploads->busy()) {
    const std::string message =
        "The upload is re-registering the board's USB gadget and the video channel will disappear; start again after "
        "the upload finishes";
    parts.log.push(fmt::format("'{}' refused: {}", label, message));
    parts.log.push(message);
    return refusal("deploy_deploying", message);
  }
  // A run thread that is still winding down must be gone before a new one may start.
  if (parts.run.running()) {
    const std::string message =
        "The previous calibration run is still running or winding down: stop it (or wait for it to finish) before "
        "starting a new one";
    parts.log.push(fmt::format("'{}' refused: {}", label, message));
    return refusal("station_run_active", message);
  }
  return std::nullopt;
}

// The run's plan from the configuration (reloaded when a write-back changed it) and the skip list.
Result<RunPlan, StationCommandError> prepare_plan(const RunStartParts& parts, const std::string& label,
                                                  const RunStartArgs& args) {
  auto arm = parts.arm.hold();
  bool reloaded = false;
  if (const auto& path = arm->config.config_path) {
    // The file is what the operator edits: a run never starts on an older copy of it that still sits in
    // memory when the file itself no longer loads.
    auto fresh = parts.plans.reload_from_file(arm);
    if (!fresh) {
      const std::string message =
          fmt::format("The configuration {} cannot be loaded, so calibration will not start: {}", path->string(),
                      describe_config_error(fresh.error()));
      parts.log.push(fmt::format("'{}' refused: {}", label, message));
      return fail(StationCommandError::make("station_config", message));
    }
    reloaded = *fresh;
  } else {
    reloaded = parts.plans.reload_after_writeback(arm);
  }
  if (reloaded) {
    parts.plans.publish(arm->config);
    parts.log.push(fmt::format("'{}': loading config", label));
  }
  RunPlanBuild built = build_run_plan(arm->config, args.skip_poses, args.auto_mode);
  std::vector<std::string> unmatched;
  for (const auto& name : built.unmatched_skips) unmatched.push_back(base::echo_plain(name));
  if (!unmatched.empty())
    parts.log.push(
        fmt::format("these names were not found in the config and were ignored (the UI state may "
                    "be stale): {}",
                    join(unmatched, ", ")));
  if (!built.skipped.empty())
    parts.log.push(fmt::format("'{}': skipping {} poses this time (unchecked in the UI): {}", label,
                               built.skipped.size(), join(built.skipped, ", ")));
  if (!built.plan) {
    RunPlanRefusal& refusal = built.plan.error();
    parts.log.push(fmt::format("'{}' refused: {}", label, refusal.log_reason));
    return fail(
        StationCommandError::make(std::move(refusal.code), std::move(refusal.message), std::move(refusal.detail)));
  }
  RunPlan plan = std::move(*built.plan);
  // The run reads the pattern first of all: one it cannot read is said now, instead of "started" for a
  // run that ends at once.
  if (auto pattern = runs::parse_run_pattern(plan.calibration.pattern); !pattern) {
    const std::string message =
        fmt::format("The chessboard pattern cannot be used, so calibration will not start: {}", pattern.error());
    parts.log.push(fmt::format("'{}' refused: {}", label, message));
    return fail(StationCommandError::make("station_config", message));
  }
  plan.auto_upload = args.auto_upload;
  return plan;
}

// A serial link that the system itself fails (an adapter unplugged, even when plugged in again, leaves
// the link this source opened dead until the configuration is loaded again) cannot run a calibration:
// said now, instead of "started" for a run that fails at its first move. An arm that is only slow or
// silent is the run's to judge.
std::optional<StationCommandError> refuse_on_dead_link(const ArmHold& arm, const RunStartParts& parts,
                                                       const std::string& label) {
  auto read = read_current_pose(arm);
  if (read || !read.error().is<StationError::ArmIo>()) return std::nullopt;
  const TransportError::Kind kind = read.error().as<StationError::ArmIo>().error.kind;
  if (kind != TransportError::Kind::Io && kind != TransportError::Kind::Closed) return std::nullopt;
  const std::string message = fmt::format(
      "The arm's serial link has failed ({}), so calibration will not start: if the arm's USB adapter was unplugged, "
      "plug it in, choose its serial port and load the configuration again",
      describe_station_error(read.error()));
  parts.log.push(fmt::format("'{}' refused: {}", label, message));
  return StationCommandError::make("arm_io", message);
}

// The run's claim on the arm: between the preparation and here another operation may have taken it.
Result<ArmClaim, StationCommandError> claim_for_run(const RunStartParts& parts, const std::string& label) {
  auto arm = parts.arm.hold();
  // A switch that closed this source under the same lock gets its own reason back: the arm is going
  // to the next source, and a run started here could only fail at its first move and park.
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error("start calibration")));
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
  if (auto refused = refuse_on_dead_link(arm, parts, label)) return fail(std::move(*refused));
  auto claimed = arm.owner().claim(
      ArmOwnerKind::run, "start calibration", {},
      "Calibration started: the arm is owned by calibration (from the first move until it finishes parking)");
  if (!claimed) return fail(station_error_to_command_error(claimed.error()));
  return std::move(*claimed);
}

// Hands the plan and the claim to the run; a run that does not start hands the arm back.
StationResult hand_to_run(const RunStartParts& parts, const std::string& label, RunPlan plan, ArmClaim claim) {
  plan.origin = parts.origin;
  plan.config_path = parts.origin;
  if (parts.camera)
    if (auto serial = parts.camera->device_serial()) plan.camera_serial = *serial;
  const size_t planned = plan.entries.size();
  // The run may log (and even end) before this thread gets to say that it started: its lines are put in
  // the order of this moment.
  const uint64_t started_at = next_log_stamp();
  runs::RunPorts ports = station_run_ports(parts.arm, parts.log, parts.upload, parts.camera);
  // A stop of this run waits for a move and a park at the configured arm time-out, not a fixed one.
  ports.arm_job_bound = longest_joint_move(parts.arm.hold()->settings.timeout);
  auto started = parts.run.start(plan, std::move(claim), std::move(ports));
  if (!started) {
    const StationCommandError error =
        started.error().why == runs::RunStartRefused::Why::thread
            ? StationCommandError::make("station_run_unavailable", started.error().text)
            : StationCommandError::make("station_run_active",
                                        "The previous calibration run is still running or winding down: stop it (or "
                                        "wait for it to finish) before starting a new one");
    // Undo the claim: a run that never started must not leave the station "Calibrating".
    {
      auto arm = parts.arm.hold();
      started.error().claim.hand_back(
          {fmt::format("Calibration did not start: {}; the arm is handed back", bridge_error_text(error))});
    }
    parts.log.push(fmt::format("'{}' failed: {}", label, bridge_error_text(error)));
    return fail(error);
  }
  parts.log.push_at(started_at, fmt::format("'{}': calibration run started ({} poses).", label, planned));
  if (plan.auto_upload)
    parts.log.push_at(started_at,
                      "Automatic upload is on: after this round succeeds and the arm is back in the safe pose, the "
                      "calibration package is uploaded to the board and loaded");
  if (!plan.skipped_movements.empty())
    parts.log.push_at(started_at,
                      fmt::format("  these movements have no count taught at all and are skipped as a whole "
                                  "(not silently): {}",
                                  join(plan.skipped_movements, ", ")));
  return StationReply(RunStarted{planned, plan.skipped_poses, plan.skipped_movements});
}

}  // namespace

StationResult start_station_run(const RunStartParts& parts, const std::string& label, const RunStartArgs& args) {
  if (args.teach) {
    if (!args.auto_mode)
      return refuse("invalid_args",
                    "the teach step only makes sense in automatic calibration mode: teach must be given together with "
                    "auto");
    return teach_step(parts, label);
  }
  // One start at a time from the running check to the run's start: a second start waits here and then
  // sees the first one's run as running.
  std::lock_guard starting(parts.starts);
  if (auto refused = refuse_while_busy(parts, label)) return fail(std::move(*refused));
  auto plan = prepare_plan(parts, label, args);
  if (!plan) return fail(std::move(plan.error()));
  auto claim = claim_for_run(parts, label);
  if (!claim) return fail(std::move(claim.error()));
  return hand_to_run(parts, label, std::move(*plan), std::move(*claim));
}

Result<JointMoveReport, StationError> move_for_run(ArmSession& session, const ArmClaim& run, const std::string& label,
                                                   const Counts6& counts, uint16_t speed) {
  auto arm = session.hold();
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(ok.error());
  if (speed == 0) return fail(StationError::invalid_speed());
  // Checked under the arm lock before every move: once a stop has parked the arm and handed the claim
  // back, the run must not move it again.
  auto refused = arm.owner().read([&](const ArmOwnerFields& f) -> std::optional<StationError> {
    const auto owner = current_arm_owner(f);
    if (run.held() && run.kind() == ArmOwnerKind::run && (!owner || owner == ArmOwnerKind::run)) return std::nullopt;
    const ArmOwnerKind shown = owner.value_or(ArmOwnerKind::run);
    return StationError::busy("send the calibration pose",
                              owner ? arm_owner_description(*owner)
                                    : std::string("the calibration run no longer holds the arm (it was stopped "
                                                  "and handed back)"),
                              shown);
  });
  if (refused) return fail(std::move(*refused));
  auto move = arm.owner().claim(ArmOwnerKind::handoff, "send the calibration pose", {ArmOwnerKind::run});
  if (!move) return fail(move.error());
  return run_joint_move_job(arm, std::move(*move), label, counts, arm->settings.park_mode, speed,
                            arm->settings.park_time_ms);
}

}  // namespace orx::station::source