// The front end's station commands by name and their reply forms.
#include "station/ipc/station_bodies.h"

#include <fmt/format.h>

#include "base/json_kind.h"
#include "base/text.h"
#include "station/ipc/station_command_table.h"
#include "station/ipc/command_args.h"
#include "station/source/station_frame.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using K = source::StationCommandKind;

// Same code and shape as command_args' invalid_args, used here for the refusal of args that are
// not an object.
StationCommandError invalid(std::string message, std::optional<std::string> detail = std::nullopt) {
  return StationCommandError::make("invalid_args", std::move(message), std::move(detail));
}

}  // namespace

json station_command_error_reply(const StationCommandError& e) {
  json out{{"ok", false}, {"code", reply_code(e)}, {"error", bridge_error_text(e)}};
  // Detail is added only for ordinary errors that carry one; other variants send code and error
  // alone.
  if (e.variant == StationCommandError::Variant::ordinary && e.detail) out["detail"] = *e.detail;
  return out;
}

json task_failure_reply(const std::string& command, const std::string& why) {
  // The three named blocking commands get their own codes and wording; any other command name gets
  // the generic station_command_task_failed.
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

// Resolves the name in the command table first, so an unknown name is refused before args are
// examined.
Result<json, json> run_station_command(const std::string& name, const json& args_in, source::StationSource& source) {
  const StationCommandRow* row = station_command_row(name);
  if (!row) {
    std::string known;
    // The refusal's detail lists every known name in table order, comma separated, as in "known
    // commands: a, b".
    for (const StationCommandRow& each : station_command_rows()) {
      if (!known.empty()) known += ", ";
      known += each.name;
    }
    return fail(station_command_error_reply(StationCommandError::make(
        "unknown_command", fmt::format("unknown command {}", base::echo_in_quotes(name)), "known commands: " + known)));
  }
  // Null or omitted args counts as {}; any other non-object, such as an array or a string, is
  // refused before the command runs.
  if (!args_in.is_null() && !args_in.is_object())
    return fail(station_command_error_reply(
        invalid("args must be a JSON object (omit it when there are no arguments, or pass {})",
                fmt::format("got {}", base::json_kind_name(args_in)))));
  const json args = args_in.is_null() ? json::object() : args_in;
  auto result = call_station_command(row->kind, args, source);
  if (!result) return fail(station_command_error_reply(result.error()));
  // A command that succeeds without a value still answers result: null, so the reply always has
  // the key.
  return json{{"ok", true}, {"result", result->has_value() ? **result : json(nullptr)}};
}

Result<json, json> run_station_snapshot(source::StationSource& source) {
  auto snapshot = station_snapshot_json(source);
  if (!snapshot) return fail(station_command_error_reply(snapshot.error()));
  // The snapshot JSON is returned as it is, not wrapped in {ok: true, result}, while failures use
  // the same error reply as commands.
  return std::move(*snapshot);
}

Result<std::vector<uint8_t>, json> run_station_frame_bytes(const std::string& pane, source::StationSource& source) {
  // The frame comes back as raw bytes; only its failure is turned into a JSON reply.
  auto bytes = source::run_station_frame(pane, source);
  if (!bytes) return fail(station_command_error_reply(bytes.error()));
  return std::move(*bytes);
}

}  // namespace orx::station::ipc
