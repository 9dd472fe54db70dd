// Pose-table and speed edits of the configuration file from the station screen: one cell (with or
// without a walk there), group copies, added and deleted poses, and the walk speed. Every edit is
// written back line by line and re-read, unless a calibration run holds the arm.
#include <fmt/format.h>

#include "station/source/command_args.h"
#include "station/source/dispatcher.h"

namespace orx::station::source {
namespace {

using json = nlohmann::json;

constexpr const char* kAxisNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

struct CellArgs {
  std::string movement, pose;
  int axis = 0;
  std::string text;
};

Result<CellArgs, StationCommandError> read_cell_args(const json& args) {
  CellArgs c;
  auto movement = require_text_arg(args, "movement");
  if (!movement) return fail(movement.error());
  auto pose = require_text_arg(args, "pose");
  if (!pose) return fail(pose.error());
  auto joint = require_text_arg(args, "joint");
  if (!joint) return fail(joint.error());
  auto text = cell_text_arg(args);
  if (!text) return fail(text.error());
  auto axis = require_joint_axis(*joint);
  if (!axis) return fail(axis.error());
  return CellArgs{*movement, *pose, *axis, *text};
}

// Under the arm session lock: fails with arm_busy when anyone holds the arm.
std::optional<StationCommandError> require_free_arm(RealStationSource& source, const std::string& action) {
  auto arm = source.arm_session().hold();
  if (arm->closed) return station_error_to_command_error(closed_source_error(action));
  if (!arm.owner().current_owner()) return std::nullopt;
  return arm_busy_error(arm.owner(), action);
}

CommandResult set_axis(RealStationSource& source, const json& args) {
  auto cell = read_cell_args(args);
  if (!cell) return fail(cell.error());
  auto edit = source.edit_pose_cell(cell->movement, cell->pose, cell->axis, cell->text);
  if (!edit) return fail(edit.error());
  source.station_log().push(fmt::format(
      "'Write pose': {}.{} axis {} set to {} ({})", cell->movement, cell->pose, kAxisNames[cell->axis], edit->new_count,
      edit->clamped ? fmt::format("clamped by joint_limits, you asked for {}", edit->requested) : "within limits"));
  return std::optional<json>(cell_edit_json(*edit));
}

WalkOutcome walk_to_row(RealStationSource& source, const std::string& label, const Counts6& counts) {
  auto arm = source.arm_session().hold();
  return request_walk(arm.owner(), label, counts);
}

CommandResult nudge_to(RealStationSource& source, const json& args) {
  auto walk = optional_bool_arg(args, "walk");
  if (!walk) return fail(walk.error());
  if (walk->value_or(false)) {
    auto movement = require_text_arg(args, "movement");
    if (!movement) return fail(movement.error());
    auto pose = require_text_arg(args, "pose");
    if (!pose) return fail(pose.error());
    for (const char* key : {"joint", "text"}) {
      if (auto it = args.find(key); it != args.end() && !it->is_null())
        return fail(StationCommandError::make(
            "invalid_args",
            fmt::format("walk:true and {} cannot be given together: to write one cell give joint + text "
                        "(without walk), to walk this row directly give only movement/pose/walk",
                        key)));
    }
    const std::string label = fmt::format("{}.{}", *movement, *pose);
    auto counts = find_pose_table_counts(source.read_plan().plan.planned, *movement, *pose);
    if (!counts)
      return fail(StationCommandError::make(
          "station_config",
          fmt::format("cannot read the counts of cell {}: not guessing a target to drive the arm", label)));
    const WalkOutcome outcome = walk_to_row(source, label, *counts);
    source.station_log().push(fmt::format(
        "'Edit is sync': directly requesting a walk to {}'s current counts (this cell was **not** rewritten)", label));
    return std::optional<json>(json{{"walk", walk_json(outcome)}});
  }
  auto cell = read_cell_args(args);
  if (!cell) return fail(cell.error());
  auto edit = source.edit_pose_cell(cell->movement, cell->pose, cell->axis, cell->text);
  if (!edit) return fail(edit.error());
  const std::string label = fmt::format("{}.{}", cell->movement, cell->pose);
  WalkOutcome outcome;
  outcome.label = label;
  if (!edit->changed) {
    outcome.requested = WalkRequested::unchanged;
  } else if (auto counts = find_pose_table_counts(source.read_plan().plan.planned, cell->movement, cell->pose)) {
    outcome = walk_to_row(source, label, *counts);
  } else {
    outcome.requested = WalkRequested::refused;
    outcome.reason = "cannot read this cell's counts after the write-back: not guessing a target to drive the arm";
  }
  json reply = cell_edit_json(*edit);
  reply["walk"] = walk_json(outcome);
  return std::optional<json>(reply);
}

CommandResult clone_movement(RealStationSource& source, const json& args) {
  auto from = require_text_arg(args, "source");
  if (!from) return fail(from.error());
  auto name = optional_text_arg(args, "name");
  if (!name) return fail(name.error());
  if (auto busy = require_free_arm(source, "add a pose group")) return fail(*busy);
  auto path = source_writeback_target(source);
  if (!path) return fail(path.error());
  auto created = append_movement_group(*path, *from, name->value_or(""));
  if (!created) return fail(config_error_to_command_error(created.error()));
  const bool reloaded = source.reload_and_rebuild_plan();
  std::vector<std::string> poses;
  {
    auto arm = source.arm_session().hold();
    poses = movement_pose_names(find_movement(arm->config.movements, *created));
  }
  source.station_log().push(fmt::format("'Add group': copied {} from {} ({} poses)", *created, *from, poses.size()));
  return std::optional<json>(json{{"movement", *created}, {"source", *from}, {"poses", poses}, {"reloaded", reloaded}});
}

CommandResult add_pose(RealStationSource& source, const json& args) {
  auto movement = require_text_arg(args, "movement");
  if (!movement) return fail(movement.error());
  auto pose = require_text_arg(args, "pose");
  if (!pose) return fail(pose.error());
  auto from = optional_text_arg(args, "from");
  if (!from) return fail(from.error());
  auto copy_from = optional_text_arg(args, "copy_from");
  if (!copy_from) return fail(copy_from.error());
  const std::string source_pose = *from ? **from : copy_from->value_or("");
  Counts6 counts{};
  {
    auto arm = source.arm_session().hold();
    if (arm->closed) return fail(station_error_to_command_error(closed_source_error("add pose")));
    if (arm.owner().current_owner()) {
      const std::string description = arm.owner().owner_description();
      return fail(StationCommandError::make("arm_busy", fmt::format("cannot add pose right now: {}", description)));
    }
    auto found = find_pose_counts(arm->config, *movement, source_pose);
    if (!found) return fail(config_error_to_command_error(found.error()));
    counts = *found;
  }
  auto path = source_writeback_target(source);
  if (!path) return fail(path.error());
  std::vector<int64_t> values(counts.begin(), counts.end());
  if (auto added = add_pose_to_movement(*path, *movement, *pose, values); !added)
    return fail(config_error_to_command_error(added.error()));
  const bool reloaded = source.reload_and_rebuild_plan();
  source.station_log().push(fmt::format("'Add pose': {}.{} copied {} from {}", *movement, *pose,
                                        joint_counts_text(ArmReadback{counts}), source_pose));
  return std::optional<json>(json{{"label", fmt::format("{}.{}", *movement, *pose)},
                                  {"movement", *movement},
                                  {"pose", *pose},
                                  {"from", source_pose},
                                  {"joints", counts_json(counts)},
                                  {"cells", count_texts_json(counts)},
                                  {"reloaded", reloaded}});
}

CommandResult delete_pose(RealStationSource& source, const json& args) {
  auto movement = require_text_arg(args, "movement");
  if (!movement) return fail(movement.error());
  auto pose = require_text_arg(args, "pose");
  if (!pose) return fail(pose.error());
  if (auto busy = require_free_arm(source, "delete pose")) return fail(*busy);
  auto path = source_writeback_target(source);
  if (!path) return fail(path.error());
  if (auto deleted = delete_pose_from_movement(*path, *movement, *pose); !deleted)
    return fail(config_error_to_command_error(deleted.error()));
  const bool reloaded = source.reload_and_rebuild_plan();
  source.station_log().push(fmt::format("'Delete pose': {}.{} removed from the config", *movement, *pose));
  return std::optional<json>(json{{"label", fmt::format("{}.{}", *movement, *pose)},
                                  {"movement", *movement},
                                  {"pose", *pose},
                                  {"reloaded", reloaded}});
}

CommandResult set_move_speed(RealStationSource& source, const json& args) {
  auto read = walk_speed_arg(args);
  if (!read) return fail(read.error());
  const int64_t requested = *read;
  auto arm = source.arm_session().hold();
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error("set the walk speed")));
  auto path = writeback_target(arm->config);
  if (!path) return fail(config_error_to_command_error(path.error()));
  const uint16_t speed = static_cast<uint16_t>(std::clamp<int64_t>(requested, 1, 3400));
  const bool clamped = requested > 3400;
  const uint16_t park_time = static_cast<uint16_t>(20000 / speed);

  auto lock = lock_config_file(*path);
  auto outcome = write_robot_speed_keys(*path, speed, park_time);
  if (!outcome) return fail(config_error_to_command_error(outcome.error()));
  ArmOwnerState& owner = source.arm_session().owner();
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
  lock.unlock();
  const bool reloaded = source.reload_config_after_writeback(arm);
  if (reloaded) source.publish_plan(arm->config);
  const RobotSettingsWriteback report = new_robot_settings_writeback(
      *path, outcome->backup ? std::optional<WriteOutcome>(WriteOutcome{*outcome->backup}) : std::nullopt,
      outcome->previous_move_speed, speed, clamped, park_time);
  return std::optional<json>(json{
      {"before", report.previous_move_speed ? json(*report.previous_move_speed) : json(nullptr)},
      {"speed", speed},
      {"move_speed", speed},
      {"park_speed", speed},
      {"park_time_ms", park_time},
      {"exact_speed", 20000 / park_time},
      {"changed", report.write.has_value()},
      {"clamped", clamped},
      {"reloaded", reloaded},
      {"note", reloaded
                   ? "config written back and reloaded: the next walk (including calibration capture) uses this speed"
                   : "not switching plans while a calibration run holds the arm: config written back, takes effect "
                     "after this run"}});
}

}  // namespace

CommandResult run_pose_edit_command(RealStationSource& source, StationCommandKind kind, const json& args) {
  switch (kind) {
    case StationCommandKind::set_axis:
      return set_axis(source, args);
    case StationCommandKind::nudge_to:
      return nudge_to(source, args);
    case StationCommandKind::clone_movement:
      return clone_movement(source, args);
    case StationCommandKind::add_pose:
      return add_pose(source, args);
    case StationCommandKind::delete_pose:
      return delete_pose(source, args);
    case StationCommandKind::set_move_speed:
      return set_move_speed(source, args);
    default:
      break;
  }
  return fail(StationCommandError::internal("not a pose-table command"));
}

}  // namespace orx::station::source