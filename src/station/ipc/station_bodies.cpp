// The front end's station commands: the name table, the argument checks and the reply forms.
#include "station/ipc/station_bodies.h"

#include <fmt/format.h>

#include "base/json_kind.h"
#include "base/text.h"
#include "core/path_argument.h"
#include "station/ipc/station_command_table.h"
#include "station/ipc/command_args.h"
#include "station/source/station_frame.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using K = source::StationCommandKind;

StationCommandError invalid(std::string message, std::optional<std::string> detail = std::nullopt) {
  return StationCommandError::make("invalid_args", std::move(message), std::move(detail));
}

#define ORX_CHECK(expr)                     \
  do {                                      \
    auto checked_ = (expr);                 \
    if (!checked_) return checked_.error(); \
  } while (0)

std::optional<StationCommandError> check_speed(const json& value, bool move_joint) {
  if (!value.is_number_integer())
    return invalid("argument speed must be an integer (servo speed register value)",
                   fmt::format("got {}", base::json_kind_name(value)));
  const bool negative = !value.is_number_unsigned() && value.get<int64_t>() < 0;
  if (!negative && value.get<uint64_t>() >= 1 && value.get<uint64_t>() <= 3400) return std::nullopt;
  return speed_out_of_range(value, move_joint);
}

// The cell text: a string, a number or a boolean.
std::optional<StationCommandError> check_cell_text(const json& args, bool required) {
  auto it = args.find("text");
  if (it == args.end()) {
    if (required) return StationCommandError::make("missing_arg", "command is missing argument text");
    return std::nullopt;
  }
  if (!required && it->is_null()) return std::nullopt;
  if (it->is_string() || it->is_number() || it->is_boolean()) return std::nullopt;
  return invalid("argument text must be a string or a number", fmt::format("got {}", base::json_kind_name(*it)));
}

}  // namespace

json station_command_error_reply(const StationCommandError& e) {
  json out{{"ok", false}, {"code", reply_code(e)}, {"error", bridge_error_text(e)}};
  if (e.variant == StationCommandError::Variant::ordinary && e.detail) out["detail"] = *e.detail;
  return out;
}

json task_failure_reply(const std::string& command, const std::string& why) {
  if (command == "station_snapshot")
    return {{"ok", false},
            {"code", "station_snapshot_task_failed"},
            {"error", fmt::format("station snapshot task failed (the blocking task did not end normally): {}", why)}};
  if (command == "station_frame")
    return {{"ok", false},
            {"code", "station_frame_task_failed"},
            {"error", fmt::format("station frame task failed (the blocking task did not end normally): {}", why)}};
  if (command == "detect_station_chessboard")
    return {
        {"ok", false},
        {"code", "chessboard_task_failed"},
        {"error", fmt::format("chessboard detection task failed (the blocking task did not end normally): {}", why)}};
  return {{"ok", false},
          {"code", "station_command_task_failed"},
          {"error", fmt::format("station command task failed (the blocking task did not end normally): {}", why)}};
}

std::optional<StationCommandError> check_station_command_args(source::StationCommandKind kind, const json& args) {
  // Required keys first, in the table's order.
  auto require = [&](std::initializer_list<const char*> keys) -> std::optional<StationCommandError> {
    for (const char* key : keys)
      if (auto present = require_arg(args, key); !present) return present.error();
    return std::nullopt;
  };
  std::optional<StationCommandError> missing;
  switch (kind) {
    case K::set_view_mode:
      missing = require({"mode"});
      break;
    case K::set_axis:
      missing = require({"movement", "pose", "joint", "text"});
      break;
    case K::nudge_to:
    case K::add_pose:
    case K::delete_pose:
      missing = require({"movement", "pose"});
      break;
    case K::clone_movement:
      missing = require({"source"});
      break;
    case K::set_move_speed:
      missing = require({"speed"});
      break;
    default:
      break;
  }
  if (missing) return missing;

  switch (kind) {
    case K::start:
    case K::continue_run:
      ORX_CHECK(optional_skip_poses_arg(args));
      ORX_CHECK(optional_bool_arg(args, "auto"));
      ORX_CHECK(optional_bool_arg(args, "teach"));
      ORX_CHECK(optional_bool_arg(args, "auto_upload"));
      break;
    case K::deploy: {
      ORX_CHECK(optional_text_arg(args, "board_host"));
      auto restore = optional_text_arg(args, "restore_backup");
      if (!restore) return restore.error();
      if (*restore)
        if (auto problem = core::path_argument_problem(**restore, core::PathUse::Read, "restore_backup"))
          return invalid(*problem, "restore_backup names a backup folder on the board");
      auto dry = optional_bool_arg(args, "dry_run");
      if (!dry) return dry.error();
      if (dry->value_or(false) && !base::trim(restore->value_or("")).empty())
        return invalid(
            "arguments dry_run and restore_backup cannot be given together: 'plan only' and 'really copy "
            "the backup back' are two different things",
            "dry_run is read-only (it sends no remote command at all); restore_backup really modifies the "
            "board");
      break;
    }
    case K::use_device:
      ORX_CHECK(optional_text_arg(args, "device"));
      ORX_CHECK(optional_bool_arg(args, "right"));
      break;
    case K::set_preview_visible:
      ORX_CHECK(optional_bool_arg(args, "visible"));
      break;
    case K::set_view_mode: {
      auto mode = require_text_arg(args, "mode");
      if (!mode) return mode.error();
      if (*mode != "depth" && *mode != "stereo")
        return invalid(fmt::format("unknown view mode \"{}\"; expected stereo or depth", *mode),
                       "stationPictures in station-client only has stereo/depth");
      break;
    }
    case K::set_axis:
      ORX_CHECK(require_text_arg(args, "movement"));
      ORX_CHECK(require_text_arg(args, "pose"));
      ORX_CHECK(require_text_arg(args, "joint"));
      if (auto e = check_cell_text(args, true)) return e;
      break;
    case K::nudge_to: {
      ORX_CHECK(require_text_arg(args, "movement"));
      ORX_CHECK(require_text_arg(args, "pose"));
      auto walk = optional_bool_arg(args, "walk");
      if (!walk) return walk.error();
      if (!walk->value_or(false)) {
        ORX_CHECK(require_text_arg(args, "joint"));
        if (auto e = check_cell_text(args, true)) return e;
      } else {
        ORX_CHECK(optional_text_arg(args, "joint"));
        if (auto e = check_cell_text(args, false)) return e;
      }
      break;
    }
    case K::clone_movement:
      ORX_CHECK(require_text_arg(args, "source"));
      ORX_CHECK(optional_text_arg(args, "name"));
      break;
    case K::add_pose: {
      auto from = optional_text_arg(args, "from");
      if (!from) return from.error();
      auto copy_from = optional_text_arg(args, "copy_from");
      if (!copy_from) return copy_from.error();
      if (from->value_or("").empty() && copy_from->value_or("").empty())
        return StationCommandError::make(
            "missing_arg",
            "missing argument from: the 6 counts of a new pose can only be copied from **another existing cell** (also "
            "spelled copy_from)",
            "no invented numbers: this station will not guess a count for you, because a guessed value drives real "
            "hardware");
      break;
    }
    case K::delete_pose:
      ORX_CHECK(require_text_arg(args, "movement"));
      ORX_CHECK(require_text_arg(args, "pose"));
      break;
    case K::set_move_speed:
      if (auto e = check_speed(args.at("speed"), false)) return e;
      break;
    default:
      break;
  }
  return std::nullopt;
}

Result<json, json> run_station_command(const std::string& name, const json& args_in, source::StationSource& source) {
  auto kind = source::station_command_by_name(name);
  if (!kind) {
    std::string known;
    for (size_t i = 0; i < source::kStationCommandCount; ++i) {
      if (i) known += ", ";
      known += source::station_command_name(static_cast<source::StationCommandKind>(i));
    }
    return fail(station_command_error_reply(StationCommandError::make(
        "unknown_command", fmt::format("unknown command \"{}\"", name), "known commands: " + known)));
  }
  if (!args_in.is_null() && !args_in.is_object())
    return fail(station_command_error_reply(
        invalid("args must be a JSON object (omit it when there are no arguments, or pass {})",
                fmt::format("got {}", base::json_kind_name(args_in)))));
  const json args = args_in.is_null() ? json::object() : args_in;
  auto result = call_station_command(*kind, args, source);
  if (!result) return fail(station_command_error_reply(result.error()));
  return json{{"ok", true}, {"result", result->has_value() ? **result : json(nullptr)}};
}

Result<json, json> run_station_snapshot(source::StationSource& source) {
  auto snapshot = station_snapshot_json(source);
  if (!snapshot) return fail(station_command_error_reply(snapshot.error()));
  return std::move(*snapshot);
}

Result<std::vector<uint8_t>, json> run_station_frame_bytes(const std::string& pane, source::StationSource& source) {
  auto bytes = source::run_station_frame(pane, source);
  if (!bytes) return fail(station_command_error_reply(bytes.error()));
  return std::move(*bytes);
}

}  // namespace orx::station::ipc