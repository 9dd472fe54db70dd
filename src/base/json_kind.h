// How an unexpected JSON value is named in the texts that refuse it. Two vocabularies live here because
// clients already match on both: the argument readers quote the value itself ("integer `3`"), the
// station's replies name only its kind ("number").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orx::base {

// How a float with no fractional part is quoted: the host's argument reader keeps the point ("3.0") so a
// float reads apart from an integer, the pose file reader writes the shortest form ("3").
enum class WholeFloat { with_point, shortest };

// The value with its kind: "null", "boolean `true`", "integer `-2`", "floating point `0.5`",
// "string \"a\"", "sequence", "map"; anything else is "value".
std::string describe_json_value(const nlohmann::json& value, WholeFloat whole_float);

// A text someone sent as a JSON string literal ("\"a\""), as an answer shows it back: whole when it has
// at most kEchoShown bytes, else its beginning's literal and "... (N bytes in all)".
std::string json_string_echo(const std::string& text);

// The kind alone: "null", "boolean", "number", "string", "array", "object"; anything else is "null".
const char* json_kind_name(const nlohmann::json& value);

}  // namespace orx::base
