// Argument readers of the station commands; see command_args.h.
#include "station/source/command_args.h"

#include <fmt/format.h>

namespace orx::station::source {
namespace {

// Gives nullptr when args is not an object or the key is absent. The key is matched as an exact
// std::string, and the pointer points into args.
const nlohmann::json* lookup(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// The detail names the offending value's JSON type, for example "got number".
StationCommandError invalid(std::string message, const nlohmann::json& got) {
  return StationCommandError::make("invalid_args", std::move(message), fmt::format("got {}", json_type_name(got)));
}

}  // namespace

// Integer, unsigned and float values all read as "number". Any other value type, such as binary or
// discarded, falls to the default and reads as "null".
const char* json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// A present null counts as found here and is returned as a copy. Only an absent key, or args that
// is not an object, gives missing_arg.
ArgResult<nlohmann::json> require_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = lookup(args, key);
  if (!v) return fail(StationCommandError::make("missing_arg", fmt::format("command is missing argument {}", key)));
  return *v;
}

ArgResult<std::string> require_text_arg(const nlohmann::json& args, std::string_view key) {
  auto v = require_arg(args, key);
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail(invalid(fmt::format("argument {} must be a string", key), *v));
  return v->get<std::string>();
}

ArgResult<std::optional<std::string>> optional_text_arg(const nlohmann::json& args, std::string_view key) {
  const auto* v = lookup(args, key);
  // An explicit null is treated the same as an absent key.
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
  // An absent or null skip_poses gives the same empty list as [].
  if (!v || v->is_null()) return out;
  if (!v->is_array())
    return fail(invalid(fmt::format("argument {} must be a string array (e.g. [\"movement4.1\"]); omit it to skip no "
                                    "poses, or pass []",
                                    key),
                        *v));
  size_t position = 0;
  for (const auto& item : *v) {
    // Positions are 1-based in the message, so ["movement4.1", 3] reports item 2.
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
  // A present null, array or object falls through to invalid_args rather than missing_arg.
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  // A number becomes its JSON text: 3 gives "3" and 2.5 gives "2.5".
  if (v->is_number()) return v->dump();
  return fail(invalid(fmt::format("argument {} must be a string or a number", key), *v));
}

std::optional<int> joint_axis_index(std::string_view name) {
  // Only exactly two characters with a lowercase 'j' pass, so "j3" gives 2 while "j0", "j7", "J1"
  // and "j10" give nullopt.
  if (name.size() != 2 || name[0] != 'j' || name[1] < '1' || name[1] > '6') return std::nullopt;
  return name[1] - '1';
}

ArgResult<int> require_joint_axis(std::string_view name) {
  if (auto axis = joint_axis_index(name)) return *axis;
  return fail(StationCommandError::make(
      "invalid_args", fmt::format("Unknown joint axis '{}'; expected j1 / j2 / j3 / j4 / j5 / j6", name)));
}

}  // namespace orx::station::source
