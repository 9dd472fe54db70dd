// Argument readers of the station commands; see command_args.h.
#include "station/ipc/command_args.h"

#include <fmt/format.h>

#include "base/json_kind.h"
#include "base/text.h"

namespace orx::station::ipc {
namespace {

// Gives a pointer into args for key, or null when args is not an object or lacks the key; a
// present null comes back as a pointer to that null, and the pointer is valid only while args
// lives.
const nlohmann::json* lookup(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// Every type refusal built here carries the detail "got <kind>", naming the JSON kind that was
// received.
StationCommandError invalid(std::string message, const nlohmann::json& got) {
  return StationCommandError::make("invalid_args", std::move(message),
                                   fmt::format("got {}", base::json_kind_name(got)));
}

}  // namespace

StationCommandError invalid_args(std::string message, std::optional<std::string> detail) {
  return StationCommandError::make("invalid_args", std::move(message), std::move(detail));
}

// Checks only presence, in the listed order, so with keys {a, b} both missing the refusal names a;
// the values are not read.
ArgResult<Done> require_args(const nlohmann::json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (auto present = require_arg(args, key); !present) return fail(present.error());
  return Done{};
}

ArgResult<nlohmann::json> require_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = lookup(args, key);
  // A key present with a null value passes here; only an absent key or a non-object args gives
  // missing_arg.
  if (!v) return fail(StationCommandError::make("missing_arg", fmt::format("command is missing argument {}", key)));
  return *v;
}

ArgResult<std::string> require_text_arg(const nlohmann::json& args, std::string_view key) {
  auto v = require_arg(args, key);
  if (!v) return fail(v.error());
  // A present null reaches this check and is refused as not a string, unlike the optional readers,
  // where null means absent.
  if (!v->is_string()) return fail(invalid(fmt::format("argument {} must be a string", key), *v));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid(fmt::format("argument {} must be a string", key), *v));
  return std::optional<std::string>(v->get<std::string>());
}

ArgResult<std::optional<bool>> optional_bool_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return fail(invalid(fmt::format("argument {} must be true/false", key), *v));
  return std::optional<bool>(v->get<bool>());
}

ArgResult<std::vector<std::string>> optional_skip_poses_arg(const nlohmann::json& args) {
  constexpr std::string_view key = "skip_poses";
  const auto* v = lookup(args, key);
  std::vector<std::string> out;
  // Absent or null yields an empty list, the same as passing [].
  if (!v || v->is_null()) return out;
  if (!v->is_array())
    return fail(invalid(fmt::format("argument {} must be a string array (e.g. [\"movement4.1\"]); omit it to skip no "
                                    "poses, or pass []",
                                    key),
                        *v));
  // Position counts from 1, so for ["a", 3] the refusal names item 2.
  size_t position = 0;
  for (const auto& item : *v) {
    ++position;
    if (!item.is_string())
      return fail(
          invalid(fmt::format("argument {} must be a string array (item {} is not a string)", key, position), item));
    out.push_back(item.get<std::string>());
  }
  return out;
}

ArgResult<std::string> cell_text_arg(const nlohmann::json& args) {
  constexpr std::string_view key = "text";
  auto v = require_arg(args, key);
  if (!v) return fail(v.error());
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  // Numbers keep their JSON text: 42 gives "42" and 1.5 gives "1.5"; null, arrays and objects fall
  // through to the refusal.
  if (v->is_number()) return v->dump();
  return fail(invalid(fmt::format("argument {} must be a string or a number", key), *v));
}

ArgResult<std::optional<std::string>> optional_cell_text_arg(const nlohmann::json& args) {
  const auto* v = lookup(args, "text");
  if (!v || v->is_null()) return std::optional<std::string>();
  // Delegates so that a key present and non-null follows exactly the conversions and refusals of
  // cell_text_arg.
  auto text = cell_text_arg(args);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

ArgResult<Counts6> joint_counts_arg(const nlohmann::json& args) {
  auto counts = require_arg(args, "counts");
  if (!counts) return fail(counts.error());
  const nlohmann::json& list = *counts;
  if (!list.is_array())
    return fail(invalid("argument counts must be an array of 6 joint counts (0..=4095, order = axes 1..6)", list));
  // Length is checked after kind, so a non-array and a wrong-length array get different messages;
  // an empty array reports "got 0".
  if (list.size() != 6)
    return fail(StationCommandError::make(
        "invalid_args", fmt::format("argument counts must be {} joint counts (axes 1..6); got {}", 6, list.size()),
        "motion at this station is joint space only: one command must fill in all 6 axes"));
  Counts6 out{};
  for (size_t i = 0; i < 6; ++i) {
    const nlohmann::json& item = list[i];
    if (!item.is_number_integer())
      return fail(invalid(fmt::format("counts[{}] must be an integer (axis {})", i, i + 1), item));
    // Unsigned values skip the signed read, so a huge unsigned value is never read as int64_t
    // here; -1 fails as negative and 5000 fails the upper bound.
    const bool negative = !item.is_number_unsigned() && item.get<int64_t>() < 0;
    if (negative || item.get<uint64_t>() > 4095)
      return fail(StationCommandError::make(
          "invalid_args", fmt::format("counts[{}] = {} is outside 0..={} (axis {})", i, item.dump(), 4095, i + 1),
          "servo counts are 12-bit; the full range is 4095"));
    // After the range check every value lies in 0..4095, so the narrowing to int16_t keeps it
    // unchanged.
    out[i] = static_cast<int16_t>(item.get<int64_t>());
  }
  return out;
}

ArgResult<std::optional<MoveMode>> joint_move_mode_arg(const nlohmann::json& args) {
  auto mode = optional_text_arg(args, "mode");
  if (!mode) return fail(mode.error());
  // Absent or null mode is none, leaving the choice to the caller; matching is case-sensitive, so
  // "Sync" is refused.
  if (!*mode) return std::optional<MoveMode>();
  if (**mode == "sync") return std::optional<MoveMode>(MoveMode::sync);
  if (**mode == "exact") return std::optional<MoveMode>(MoveMode::exact);
  return fail(StationCommandError::make(
      "invalid_args",
      fmt::format("unknown joint move mode {}; expected exact (per-servo 0x33) or sync (six-axis sync 0x45)",
                  base::echo_in_quotes(**mode)),
      "exact does not quantize the claw; under sync the claw can only land on {1195} ∪ {1197+4k}, so do not expect "
      "precision"));
}

// Both callers share the code invalid_args and the bound 3400; move_joint only selects which
// message and detail are sent.
StationCommandError speed_out_of_range(const nlohmann::json& value, bool move_joint) {
  const std::string shown = value.dump();
  if (move_joint)
    return StationCommandError::make(
        "invalid_args",
        fmt::format("speed = {} is invalid: 0 means top speed (firmware semantics) and is not allowed for "
                    "calibration moves; upper bound {}",
                    shown, 3400),
        "in the firmware 0 means 'use top speed', so it is refused explicitly here instead of being treated as a "
        "default");
  return StationCommandError::make(
      "invalid_args",
      fmt::format("speed = {} is invalid: 0 means top speed (firmware semantics); the valid range is 1..={}", shown,
                  3400),
      "the exact path converts speed into time_ms = 20000/speed; the sync path writes the speed register directly");
}

namespace {

// A JSON integer as a signed value; unsigned ones beyond the signed range saturate.
std::optional<int64_t> integer_value(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Saturating keeps a value such as 18446744073709551615 from wrapping to a negative number, so
  // it fails the range check as too large while the refusal still shows its original text.
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX)) return INT64_MAX;
  return value.get<int64_t>();
}

StationCommandError speed_not_integer(const nlohmann::json& value) {
  return invalid("argument speed must be an integer (servo speed register value)", value);
}

}  // namespace

ArgResult<std::optional<uint16_t>> joint_move_speed_arg(const nlohmann::json& args) {
  const auto* v = lookup(args, "speed");
  // Absent or null speed is none; a float such as 2.5 or a string is refused as not an integer
  // before the range is checked.
  if (!v || v->is_null()) return std::optional<uint16_t>();
  auto speed = integer_value(*v);
  if (!speed) return fail(speed_not_integer(*v));
  if (*speed < 1 || *speed > 3400) return fail(speed_out_of_range(*v, true));
  // The range check above makes the value fit uint16_t.
  return std::optional<uint16_t>(static_cast<uint16_t>(*speed));
}

ArgResult<int64_t> walk_speed_arg(const nlohmann::json& args) {
  // Here the key is required, so a present null gets past require_arg and is then refused as not
  // an integer.
  auto v = require_arg(args, "speed");
  if (!v) return fail(v.error());
  auto speed = integer_value(*v);
  if (!speed) return fail(speed_not_integer(*v));
  if (*speed < 1 || *speed > 3400) return fail(speed_out_of_range(*v, false));
  return *speed;
}

std::optional<int> joint_axis_index(std::string_view name) {
  // Only exactly two characters can match: "j3" gives 2, while "J3", "j0", "j7" and "j12" give
  // none.
  if (name.size() != 2 || name[0] != 'j' || name[1] < '1' || name[1] > '6') return std::nullopt;
  return name[1] - '1';
}

ArgResult<int> require_joint_axis(std::string_view name) {
  // Turns the unknown-axis case into an invalid_args refusal that echoes the name and lists the
  // six accepted names.
  if (auto axis = joint_axis_index(name)) return *axis;
  return fail(StationCommandError::make(
      "invalid_args",
      fmt::format("Unknown joint axis '{}'; expected j1 / j2 / j3 / j4 / j5 / j6", base::echo_plain(name))));
}

}  // namespace orx::station::ipc
