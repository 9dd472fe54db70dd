// Strict typed reading of command arguments from JSON: integers must be integral and in range, null
// stands for an absent optional, records come as an object or a positional array, unknown keys are
// ignored and duplicate keys are refused. Failure texts follow the usual JSON-reader wording.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orx::host {

using Json = nlohmann::json;

// A value that could not be read as the wanted type; what() is the reason without any key or command.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments of one call: the parsed object plus, per top-level key, the first duplicate key found
// at or under it (a duplicate makes that argument unreadable, in argument order like any other failure).
struct ParsedArguments {
  Json object = Json::object();
  std::map<std::string, std::string, std::less<>> duplicates;  // top-level key -> reason
  std::optional<std::string> not_an_object;                    // the body was valid JSON but no object
};

// Arguments nest at most this deep; deeper bodies are refused while parsing, before anything walks them.
inline constexpr int kMaxArgumentNesting = 64;

// A body that cannot be taken because of one argument (a number out of range): the key names it.
class ArgumentBodyError : public DecodeError {
 public:
  ArgumentBodyError(std::string key, const std::string& reason) : DecodeError(reason), key(std::move(key)) {}
  std::string key;
};

// Parses a call body. An empty body is an empty object. Throws DecodeError on malformed JSON or
// nesting beyond kMaxArgumentNesting, ArgumentBodyError for a number beyond the double range.
ParsedArguments parse_arguments(std::string_view body);

// How serde-style messages name an unexpected JSON value: "integer `5`", "string \"x\"", "map", ...
std::string describe_unexpected(const Json& value);

// Records opt in by naming themselves and listing their fields in declaration order:
//   struct Point { static constexpr std::string_view record_name = "Point"; std::uint32_t x; ...
//                  template <class V> void fields(V& v) { v("x", x); v("y", y); } };
template <class T>
concept JsonRecord = requires {
  T::record_name;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <class T>
T decode(const Json& value);

namespace detail {

template <class T>
T decode_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
      if (static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
    } else {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw DecodeError(fmt::format("invalid value: integer `{}`, expected {}", n, integer_name<T>()));
    }
    return static_cast<T>(n);
  }
  throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_unexpected(value), integer_name<T>()));
}

// Counts a record's fields (for the positional-array form).
struct FieldCounter {
  std::size_t count = 0;
  template <class F>
  void operator()(std::string_view, F&) {
    ++count;
  }
};

struct ObjectFieldReader {
  const Json& object;
  template <class F>
  void operator()(std::string_view name, F& field) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
      if constexpr (is_optional<F>::value) {
        field.reset();
        return;
      } else if (it == object.end()) {
        throw DecodeError(fmt::format("missing field `{}`", name));
      }
    }
    field = decode<F>(*it);
  }
};

struct ArrayFieldReader {
  const Json& array;
  std::size_t index = 0;
  template <class F>
  void operator()(std::string_view, F& field) {
    field = decode<F>(array[index++]);
  }
};

}  // namespace detail

// Reads one JSON value as T (see the file comment for the rules).
template <class T>
T decode(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (is_optional<T>::value) {
    if (value.is_null()) return std::nullopt;
    return T(decode<typename T::value_type>(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean())
      throw DecodeError(fmt::format("invalid type: {}, expected a boolean", describe_unexpected(value)));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::decode_integer<T>(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number())
      throw DecodeError(fmt::format("invalid type: {}, expected {}", describe_unexpected(value),
                                    std::is_same_v<T, float> ? "f32" : "f64"));
    if constexpr (std::is_same_v<T, float>) {
      // A double beyond the float range has no float value (the conversion is undefined).
      const double d = value.get<double>();
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        throw DecodeError(fmt::format("invalid value: {}, expected f32", describe_unexpected(value)));
    }
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string())
      throw DecodeError(fmt::format("invalid type: {}, expected a string", describe_unexpected(value)));
    return value.get<std::string>();
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array())
      throw DecodeError(fmt::format("invalid type: {}, expected a sequence", describe_unexpected(value)));
    T out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(decode<typename T::value_type>(item));
    return out;
  } else if constexpr (JsonRecord<T>) {
    T record{};
    if (value.is_object()) {
      detail::ObjectFieldReader reader{value};
      record.fields(reader);
    } else if (value.is_array()) {
      detail::FieldCounter counter;
      record.fields(counter);
      if (value.size() != counter.count)
        throw DecodeError(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                      T::record_name, counter.count));
      detail::ArrayFieldReader reader{value};
      record.fields(reader);
    } else {
      throw DecodeError(
          fmt::format("invalid type: {}, expected struct {}", describe_unexpected(value), T::record_name));
    }
    return record;
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

}  // namespace orx::host