// The JSON value describers; see json_kind.h.
#include "base/json_kind.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "base/text.h"

namespace orx::base {

// For example, 3.0 gives "floating point `3.0`" with with_point and "floating point `3`" with
// shortest. 0.5 gives "floating point `0.5`" either way. A whole 1e20 uses the shortest form even
// with with_point.
std::string describe_json_value(const nlohmann::json& value, WholeFloat whole_float) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Kind::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Kind::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Kind::number_float: {
      const double d = value.get<double>();
      // Past 1e16 the fixed form would spell out digits the double does not hold.
      if (whole_float == WholeFloat::with_point && std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
        return fmt::format("floating point `{:.1f}`", d);
      return fmt::format("floating point `{}`", d);
    }
    case Kind::string:
      return "string " + json_string_echo(value.get_ref<const std::string&>());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    // Covers the library's remaining kinds, such as binary and discarded values.
    default:
      return "value";
  }
}

std::string json_string_echo(const std::string& text) {
  // The shown part is rendered through the JSON library's dump, so quotes, backslashes and control
  // characters come out escaped as in a JSON literal.
  return echo_shown_as(text, kEchoShown, [](std::string_view shown) { return nlohmann::json(shown).dump(); });
}

const char* json_kind_name(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  // Signed, unsigned and float all collapse to "number". Null and any kind not listed read as
  // "null".
  switch (value.type()) {
    case Kind::boolean:
      return "boolean";
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace orx::base
