// Routines the station commands, the run start and the run thread share: the run end, joint-move jobs,
// walk requests, reply objects and configuration helpers.
#include <fmt/format.h>

#include "station/source/dispatcher.h"
#include "station/torque_gate.h"

namespace orx::station::source {

using json = nlohmann::json;

Status<StationError> end_calibration_run(RealStationSource& source) {
  auto held = source.lock_arm();
  ArmOwnerState& owner = source.owner();
  std::optional<StationError> error;
  {
    std::lock_guard o(owner.mutex);
    if (current_arm_owner(owner.fields) != ArmOwnerKind::run) return Done{};
    if (!owner.fields.run_holds_arm) {
      error =
          StationError::busy("end the calibration run", arm_owner_description(ArmOwnerKind::run), ArmOwnerKind::run);
    } else {
      for (const auto& target : take_pending_walks(owner.fields)) {
        push_log_line(owner.fields.arm_log,
                      fmt::format("Calibration finished: dropped the queued walk {} (no walk is carried over when the "
                                  "run ends; go back to the safe pose first)",
                                  walk_target_text(target)));
      }
      owner.fields.walk_slot_present = false;
    }
  }
  if (!error) {
    ArmSession& arm = source.arm();
    auto moved = run_joint_move_job(arm, "safe pose", arm.settings.park_counts, arm.settings.park_mode,
                                    arm.settings.park_speed, arm.settings.park_time_ms);
    std::lock_guard o(owner.mutex);
    if (moved) {
      owner.fields.state = StationState::IDLE;
      owner.fields.run_holds_arm = false;
      push_log_line(owner.fields.arm_log, "Calibration complete");
      return Done{};
    }
    owner.fields.run_holds_arm = false;
    push_log_line(
        owner.fields.arm_log,
        fmt::format("failed to end the calibration run: the joint move back to the safe pose was not sent: {}",
                    describe_station_error(moved.error())));
    push_log_line(owner.fields.arm_log,
                  "  ownership has been handed back to the operator: hold the arm, then click \"Lock torque (return to "
                  "the safe pose)\"");
    error = moved.error();
  }
  {
    std::lock_guard o(owner.mutex);
    owner.fields.state = StationState::IDLE;
    owner.fields.run_holds_arm = false;
    push_log_line(owner.fields.arm_log, "Calibration run: computation finished; the arm is handed back to idle tools");
  }
  source.push_station_log(
      fmt::format("Parking failed ({}): arm ownership has been handed back, but **the arm may not be "
                  "in the safe pose**; confirm by hand before operating it",
                  describe_station_error(*error)));
  return fail(*error);
}

Result<JointMoveReport, StationError> run_joint_move_job(ArmSession& arm, const std::string& label,
                                                         const Counts6& targets, MoveMode mode, uint16_t speed,
                                                         uint16_t time_ms) {
  ArmOwnerState& owner = *arm.owner;
  {
    std::lock_guard o(owner.mutex);
    owner.fields.joint_move_in_flight = true;
    push_log_line(owner.fields.arm_log, fmt::format("{}: {}", label, render_counts_readback(targets)));
  }
  JointMoveJob job;
  job.move.label = label;
  job.move.targets = targets;
  job.move.mode = mode;
  job.move.speed = speed;
  job.move.time_ms = time_ms;
  job.move.settle = arm.settings.settle;
  job.move.timeout = arm.settings.timeout;
  job.move.limits = arm.settings.limits;
  auto reply = arm.port->submit_arm_job(job);
  std::lock_guard o(owner.mutex);
  owner.fields.joint_move_in_flight = false;
  if (!reply) return fail(reply.error());
  if (auto* report = std::get_if<JointMoveReport>(&*reply)) {
    push_log_lines(owner.fields.arm_log, render_move_report(*report));
    return *report;
  }
  return fail(StationError::internal("the joint move job returned no move report"));
}

Result<JointMoveReport, StationError> move_joint_job(ArmSession& arm, const Counts6& counts,
                                                     std::optional<MoveMode> mode, std::optional<uint16_t> speed) {
  if (speed && *speed == 0) return fail(StationError::invalid_speed());
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(ok.error());
  if (auto ok = ensure_arm_owner_not(*arm.owner, "move a joint", {}); !ok) return fail(ok.error());
  return run_joint_move_job(arm, "move_joint", counts, mode.value_or(arm.settings.park_mode),
                            speed.value_or(arm.settings.move_speed), arm.settings.park_time_ms);
}

WalkOutcome request_walk(ArmOwnerState& owner, const std::string& label, const Counts6& counts) {
  std::lock_guard o(owner.mutex);
  auto& f = owner.fields;
  WalkOutcome out;
  out.label = label;
  std::optional<ArmOwnerKind> refused_by;
  if (f.state == StationState::TEACHING) {
    refused_by = ArmOwnerKind::teaching;
  } else if (f.manual_deadline) {
    refused_by = ArmOwnerKind::manual;
  } else if (f.joint_move_in_flight) {
    refused_by = ArmOwnerKind::handoff;
  } else if (!f.walk_slot_present &&
             (f.state == StationState::RUNNING || f.state == StationState::COMPUTING || f.run_holds_arm)) {
    refused_by = ArmOwnerKind::run;
  }
  if (refused_by) {
    out.requested = WalkRequested::refused;
    out.reason = fmt::format("cannot {} right now: {}", "walk here", arm_owner_description(*refused_by));
    return out;
  }
  WalkTarget target{label, counts};
  if (!f.walk_in_flight) {
    if (f.walk_waiting && f.walk_waiting->counts == counts) {
      out.requested = WalkRequested::unchanged;
    } else {
      f.walk_in_flight = target;
      out.requested = WalkRequested::moving;
    }
  } else if (f.walk_in_flight->counts == counts) {
    out.requested = WalkRequested::unchanged;
  } else if (!f.walk_waiting) {
    f.walk_waiting = target;
    out.requested = WalkRequested::queued;
  } else if (f.walk_waiting->counts == counts) {
    out.requested = WalkRequested::unchanged;
  } else {
    f.walk_waiting = target;
    out.requested = WalkRequested::replaced;
  }
  f.walk_slot_present = f.walk_in_flight.has_value();
  if (out.requested != WalkRequested::unchanged) owner.notify_locked();
  return out;
}

json walk_json(const WalkOutcome& w) {
  static const char* const words[] = {"moving", "queued", "replaced", "unchanged", "refused"};
  return {{"label", w.label}, {"requested", words[static_cast<int>(w.requested)]}, {"reason", w.reason}};
}

json counts_json(const Counts6& counts) {
  json out = json::array();
  for (int16_t c : counts) out.push_back(c);
  return out;
}

json count_texts_json(const Counts6& counts) {
  json out = json::array();
  for (int16_t c : counts) out.push_back(render_count(c));
  return out;
}

json move_report_json(const JointMoveReport& r) {
  return {{"requested", counts_json(r.requested)},
          {"applied", counts_json(r.sent)},
          {"clamped", r.clamped_axes},
          {"unreachable", r.unreachable_axes},
          {"mode", move_mode_text(r.mode)},
          {"estimated_move_ms", r.estimated_ms},
          {"confirmed", r.confirmed},
          {"note", r.note}};
}

json cell_edit_json(const CellEditOutcome& o) {
  return {{"joint", fmt::format("j{}", o.axis_index + 1)},
          {"before", o.previous},
          {"after", o.new_count},
          {"delta", o.delta},
          {"requested", o.requested},
          {"clamped", o.clamped},
          {"changed", o.changed},
          {"reloaded", o.reloaded}};
}

std::optional<Counts6> find_pose_table_counts(const std::vector<PoseTableRow>& rows, const std::string& movement,
                                              const std::string& pose) {
  for (const auto& row : rows)
    if (row.movement == movement && row.pose && *row.pose == pose) return row.cells;
  return std::nullopt;
}

const MovementGroup* find_movement(const std::vector<MovementGroup>& groups, const std::string& name) {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

std::vector<std::string> movement_pose_names(const MovementGroup* group) {
  std::vector<std::string> out;
  if (!group) return out;
  for (const auto& [name, counts] : group->poses) out.push_back(name);  // the map keeps byte order
  return out;
}

Result<std::filesystem::path, StationCommandError> source_writeback_target(RealStationSource& source) {
  auto held = source.lock_arm();
  const auto& path = source.arm().config.config_path;
  if (path) return *path;
  return fail(config_error_to_command_error(ConfigError::write_failed(
      "<in-memory config>",
      "this config was not read from a file (from_toml_str), so there is no file to write back to")));
}

StationCommandError arm_busy_error(ArmOwnerState& owner, const std::string& action) {
  std::string description;
  {
    std::lock_guard o(owner.mutex);
    description = describe_arm_owner(owner.fields);
  }
  return StationCommandError::make("arm_busy", fmt::format("cannot {} right now: {}", action, description));
}

}  // namespace orx::station::source