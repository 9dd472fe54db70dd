// How station commands read their arguments: one JSON object, keys matched byte for byte, null counting
// as absent for optional keys, and the exact missing_arg / invalid_args refusals.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/arm/arm_types.h"
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"

namespace orx::station::ipc {

template <class T>
using ArgResult = Result<T, StationCommandError>;

// An invalid_args refusal.
StationCommandError invalid_args(std::string message, std::optional<std::string> detail = std::nullopt);
// missing_arg for the first of `keys` that is absent, in their order.
ArgResult<Done> require_args(const nlohmann::json& args, std::initializer_list<std::string_view> keys);
// The value under `key` (present, possibly null); missing_arg when absent or when args is no object.
ArgResult<nlohmann::json> require_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::string> require_text_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::optional<bool>> optional_bool_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::vector<std::string>> optional_skip_poses_arg(const nlohmann::json& args);

// The required key "text": a string unchanged, a boolean as "true"/"false", a number as its JSON text.
ArgResult<std::string> cell_text_arg(const nlohmann::json& args);
// The same key where it may be left out: absent or null is none.
ArgResult<std::optional<std::string>> optional_cell_text_arg(const nlohmann::json& args);
// The joint-move arguments, each checked where it is read (whoever called the command): `counts` six
// integers 0..=4095, `mode` "sync" or "exact", a move speed 1..=3400.
ArgResult<Counts6> joint_counts_arg(const nlohmann::json& args);
ArgResult<std::optional<MoveMode>> joint_move_mode_arg(const nlohmann::json& args);
ArgResult<std::optional<uint16_t>> joint_move_speed_arg(const nlohmann::json& args);
// The walk speed of set_move_speed: an integer 1..=3400.
ArgResult<int64_t> walk_speed_arg(const nlohmann::json& args);
// The speed refusal of both commands for a value outside 1..=3400 (move_joint words it for moves).
StationCommandError speed_out_of_range(const nlohmann::json& value, bool move_joint);

// "j1".."j6" to 0..5.
std::optional<int> joint_axis_index(std::string_view name);
ArgResult<int> require_joint_axis(std::string_view name);

}  // namespace orx::station::ipc