// How station commands read their arguments: one JSON object, keys matched byte for byte, null counting
// as absent for optional keys, and the exact missing_arg / invalid_args refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/result.h"
#include "station/source/station_command_error.h"

namespace orx::station::source {

// "null", "boolean", "number", "string", "array" or "object".
const char* json_type_name(const nlohmann::json& value);

template <class T>
using ArgResult = Result<T, StationCommandError>;

// The value under `key` (present, possibly null); missing_arg when absent or when args is no object.
ArgResult<nlohmann::json> require_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::string> require_text_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::optional<bool>> optional_bool_arg(const nlohmann::json& args, std::string_view key);
ArgResult<std::vector<std::string>> optional_skip_poses_arg(const nlohmann::json& args);

// The required key "text": a string unchanged, a boolean as "true"/"false", a number as its JSON text.
ArgResult<std::string> cell_text_arg(const nlohmann::json& args);
// "j1".."j6" to 0..5.
std::optional<int> joint_axis_index(std::string_view name);
ArgResult<int> require_joint_axis(std::string_view name);

}  // namespace orx::station::source