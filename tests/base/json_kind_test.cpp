// The JSON value describers over every kind a value can have, in both quoting styles and the station's
// kind names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_kind.h"

namespace orx::base {
namespace {

using Json = nlohmann::json;

// One value with its expected description in each whole-float style and its kind name.
struct Case {
  const char* label;
  Json value;
  const char* with_point;
  const char* shortest;
  const char* kind;
};

// The two styles differ only for whole floats: 3.0 reads "3.0" with a point and "3" at its
// shortest, while 1e16 reads "1e+16" in both. The largest uint64 stays an integer, binary and
// discarded values describe as "value" with kind "null", and strings are shown quoted with their
// inner quote escaped.
TEST(JsonKind, DescribesEveryKind) {
  const Case cases[] = {
      {"null", Json(nullptr), "null", "null", "null"},
      {"true", Json(true), "boolean `true`", "boolean `true`", "boolean"},
      {"false", Json(false), "boolean `false`", "boolean `false`", "boolean"},
      {"negative integer", Json(std::int64_t{-2}), "integer `-2`", "integer `-2`", "number"},
      {"unsigned past int64", Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`",
       "integer `18446744073709551615`", "number"},
      {"whole float", Json(3.0), "floating point `3.0`", "floating point `3`", "number"},
      {"negative whole float", Json(-40.0), "floating point `-40.0`", "floating point `-40`", "number"},
      {"fractional float", Json(0.5), "floating point `0.5`", "floating point `0.5`", "number"},
      {"whole float past 1e16", Json(1e16), "floating point `1e+16`", "floating point `1e+16`", "number"},
      {"infinity", Json(std::numeric_limits<double>::infinity()), "floating point `inf`", "floating point `inf`",
       "number"},
      {"string", Json("a\"b"), "string \"a\\\"b\"", "string \"a\\\"b\"", "string"},
      {"array", Json::array({1, 2}), "sequence", "sequence", "array"},
      {"object", Json::object({{"k", 1}}), "map", "map", "object"},
      {"binary", Json::binary({1, 2}), "value", "value", "null"},
      {"discarded", Json(Json::value_t::discarded), "value", "value", "null"},
  };
  for (const Case& c : cases) {
    // Failures are labelled with the case's name.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(describe_json_value(c.value, WholeFloat::with_point), c.with_point);
    EXPECT_EQ(describe_json_value(c.value, WholeFloat::shortest), c.shortest);
    // STREQ compares the returned C string's characters rather than its pointer.
    EXPECT_STREQ(json_kind_name(c.value), c.kind);
  }
}

}  // namespace
}  // namespace orx::base
