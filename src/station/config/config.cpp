// Reading and validating the station configuration file. Parsing is strict (a float where an integer
// belongs is refused); validation then fills defaults and checks in a fixed order so the operator
// always sees the first thing to fix.
#include "station/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>

#include "base/read_file.h"
#include "base/utf8.h"

namespace orx::station {

namespace {

// A schema mismatch found while reading one table; caught in load_station_config_toml.
struct SchemaFailure {
  std::string reason;
  toml::source_region where;
};

[[noreturn]] void schema_fail(std::string reason, const toml::node* at, const toml::source_region& fallback = {}) {
  throw SchemaFailure{std::move(reason), at ? at->source() : fallback};
}

// Strings come back quoted, arrays and tables only as the words "sequence" and "map", and other
// scalars are streamed through visit.
std::string render_value(const toml::node& n) {
  std::ostringstream os;
  if (auto s = n.as_string()) {
    os << '"' << s->get() << '"';
  } else if (n.is_array()) {
    return "sequence";
  } else if (n.is_table()) {
    return "map";
  } else {
    n.visit([&](auto&& v) { os << v; });
  }
  return os.str();
}

// Builds the mismatch text for three cases: a float 1.5 where an integer belongs gives "invalid
// type: float `1.5`, expected i64", and a string "x" gives "invalid type: string "x", expected
// ...".
std::string invalid_type(const toml::node& n, const std::string& expected) {
  if (n.is_array() || n.is_table()) return fmt::format("invalid type: {}, expected {}", render_value(n), expected);
  if (n.is_string()) return fmt::format("invalid type: string {}, expected {}", render_value(n), expected);
  return fmt::format("invalid type: {} `{}`, expected {}", toml_kind_name(n), render_value(n), expected);
}

// Wraps one table and records every key asked for, so unnamed() can return the rest. Each typed
// reader returns nullopt when the key is absent and throws SchemaFailure when it holds the wrong
// type.
class TableReader {
 public:
  TableReader(const toml::table& t, const char* struct_name) : t_(t), struct_(struct_name) {}

  const toml::node* get(std::string_view key) {
    // The key counts as named even when absent, so an unset optional key never shows up among the
    // leftovers.
    seen_.insert(std::string(key));
    return t_.get(key);
  }

  std::optional<std::string> str(std::string_view key) {
    const toml::node* n = get(key);
    if (!n) return std::nullopt;
    if (auto s = n->as_string()) return s->get();
    schema_fail(invalid_type(*n, "a string"), n);
  }
  std::optional<bool> boolean(std::string_view key) {
    const toml::node* n = get(key);
    if (!n) return std::nullopt;
    if (auto b = n->as_boolean()) return b->get();
    schema_fail(invalid_type(*n, "a boolean"), n);
  }
  std::optional<int64_t> integer(std::string_view key) {
    const toml::node* n = get(key);
    if (!n) return std::nullopt;
    return as_i64(*n);
  }
  // Integers are accepted and widened, so timeout_s = 20 reads as 20.0. integer() is stricter and
  // refuses a float such as 20.0.
  std::optional<double> number(std::string_view key) {
    const toml::node* n = get(key);
    if (!n) return std::nullopt;
    if (auto f = n->as_floating_point()) return f->get();
    if (auto i = n->as_integer()) return static_cast<double>(i->get());
    schema_fail(invalid_type(*n, "f64"), n);
  }
  // Only the integer type is checked here; the range and the count of six come later in
  // parse_six_counts.
  std::optional<std::vector<int64_t>> int_array(std::string_view key) {
    const toml::node* n = get(key);
    if (!n) return std::nullopt;
    const toml::array& a = as_array(*n);
    std::vector<int64_t> out;
    for (const auto& item : a) out.push_back(as_i64(item));
    return out;
  }

  static int64_t as_i64(const toml::node& n) {
    if (auto i = n.as_integer()) return i->get();
    schema_fail(invalid_type(n, "i64"), &n);
  }
  // Range-checks after the type check; for example 40000 fails with "invalid value: integer
  // `40000`, expected i16".
  static int16_t as_i16(const toml::node& n) {
    const int64_t v = as_i64(n);
    if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max())
      schema_fail(fmt::format("invalid value: integer `{}`, expected i16", v), &n);
    return static_cast<int16_t>(v);
  }
  static const toml::array& as_array(const toml::node& n) {
    if (auto a = n.as_array()) return *a;
    schema_fail(invalid_type(n, "a sequence"), &n);
  }
  // The array must have exactly N items, each an integer within int16 range, or loading stops at
  // that node.
  template <size_t N>
  static std::array<int16_t, N> i16_fixed(const toml::node& n) {
    const toml::array& a = as_array(n);
    if (a.size() != N) schema_fail(fmt::format("invalid length {}, expected an array of length {}", a.size(), N), &n);
    std::array<int16_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = as_i16(*a.get(i));
    return out;
  }

  // Keys the record does not name, in ascending order.
  toml::table unnamed() const {
    toml::table out;
    for (const auto& [k, v] : t_) {
      if (!seen_.count(std::string(k.str()))) out.insert(k, v);
    }
    return out;
  }

  const char* struct_name() const { return struct_; }
  const toml::table& table() const { return t_; }

 private:
  const toml::table& t_;
  const char* struct_;
  std::set<std::string> seen_;
};

const toml::table& expect_table(const toml::node& n, const char* struct_name) {
  if (auto t = n.as_table()) return *t;
  schema_fail(invalid_type(n, fmt::format("struct {}", struct_name)), &n);
}

RawRobot read_robot(const toml::table& t) {
  TableReader r(t, "RawRobot");
  RawRobot out;
  out.id = r.str("id");
  out.calibration_path = r.str("calibration_path");
  out.timeout_s = r.number("timeout_s");
  out.settle_s = r.number("settle_s");
  out.board_margin_px = r.integer("board_margin_px");
  out.zone_view = r.str("zone_view");
  out.park_counts = r.int_array("park_counts");
  // Only the exact lowercase strings "exact" and "sync" are accepted; anything else, and any
  // non-string, stops the load.
  if (const toml::node* n = r.get("park_mode")) {
    auto s = n->as_string();
    if (!s) schema_fail(invalid_type(*n, "enum MoveMode"), n);
    if (s->get() == "exact") {
      out.park_mode = MoveMode::exact;
    } else if (s->get() == "sync") {
      out.park_mode = MoveMode::sync;
    } else {
      schema_fail(fmt::format("unknown variant `{}`, expected `exact` or `sync`", s->get()), n);
    }
  }
  out.park_time_ms = r.integer("park_time_ms");
  out.park_speed = r.integer("park_speed");
  out.move_speed = r.integer("move_speed");
  if (const toml::node* n = r.get("park_counts_tolerance")) out.park_counts_tolerance = TableReader::i16_fixed<6>(*n);
  out.park_confirm_required = r.boolean("park_confirm_required");
  out.park_confirm_channel = r.str("park_confirm_channel");
  // Each item must itself be a two-item array read as [low, high]; the order and range of the pair
  // are checked later in check_joint_limits.
  if (const toml::node* n = r.get("joint_limits")) {
    std::vector<JointLimit> limits;
    for (const auto& pair : TableReader::as_array(*n)) {
      const auto p = TableReader::i16_fixed<2>(pair);
      limits.push_back(JointLimit{p[0], p[1]});
    }
    out.joint_limits = std::move(limits);
  }
  out.manual_limit_s = r.number("manual_limit_s");
  out.park = r.int_array("park");
  out.park_timeout_s = r.number("park_timeout_s");
  out.park_on_exit = r.boolean("park_on_exit");
  out.move_mode = r.str("move_mode");
  out.soft_approach = r.boolean("soft_approach");
  out.speed_limit_counts = r.integer("speed_limit_counts");
  out.trajectory_ramp_s = r.number("trajectory_ramp_s");
  out.staging_travel_counts = r.integer("staging_travel_counts");
  out.acceleration = r.integer("acceleration");
  out.position_p_coefficient = r.integer("position_p_coefficient");
  out.position_i_coefficient = r.integer("position_i_coefficient");
  out.position_d_coefficient = r.integer("position_d_coefficient");
  out.min_pitch_px = r.integer("min_pitch_px");
  out.calibrated_at = r.str("calibrated_at");
  if (const toml::node* n = r.get("joints")) {
    if (auto jt = n->as_table()) {
      out.joints = *jt;
    } else {
      schema_fail(invalid_type(*n, "a map"), n);
    }
  }
  // Must come after every get above, since only keys not read by then land in extra.
  out.extra = r.unnamed();
  return out;
}

// Returns nullopt instead of throwing, so read_pose_spec can give one error when neither form
// fits. All six fields must be present integers within int16 range; pitch may be written as
// pitch_tenths or pitch but not both, and other keys are ignored.
std::optional<PoseTable> try_pose_table(const toml::node& n) {
  const toml::table* t = n.as_table();
  if (!t) return std::nullopt;
  auto field = [&](std::string_view key, std::string_view alias = {}) -> std::optional<int16_t> {
    const toml::node* a = t->get(key);
    const toml::node* b = alias.empty() ? nullptr : t->get(alias);
    if (a && b) return std::nullopt;  // duplicate field
    const toml::node* v = a ? a : b;
    if (!v) return std::nullopt;
    auto i = v->as_integer();
    if (!i || i->get() < std::numeric_limits<int16_t>::min() || i->get() > std::numeric_limits<int16_t>::max())
      return std::nullopt;
    return static_cast<int16_t>(i->get());
  };
  auto x = field("x"), y = field("y"), z = field("z"), p = field("pitch_tenths", "pitch"), r = field("roll"),
       c = field("claw");
  if (!x || !y || !z || !p || !r || !c) return std::nullopt;
  return PoseTable{*x, *y, *z, *p, *r, *c};
}

// Tries the six-integer array first and the table form second; for example [1,2,3,4,5,70000] fails
// the array form, is not a table, and ends in the untagged-enum error.
PoseSpec read_pose_spec(const toml::node& n) {
  if (const toml::array* a = n.as_array(); a && a->size() == 6) {
    bool fits = true;
    Counts6 counts{};
    for (size_t i = 0; i < 6 && fits; ++i) {
      auto v = a->get(i)->as_integer();
      fits = v && v->get() >= std::numeric_limits<int16_t>::min() && v->get() <= std::numeric_limits<int16_t>::max();
      if (fits) counts[i] = static_cast<int16_t>(v->get());
    }
    if (fits) return counts;
  }
  if (auto t = try_pose_table(n)) return *t;
  schema_fail("data did not match any variant of untagged enum PoseSpec", &n);
}

RawMovement read_movement(const toml::table& t) {
  TableReader r(t, "RawMovement");
  RawMovement out;
  out.name = r.str("name");
  if (const toml::node* n = r.get("coords")) {
    const toml::table* ct = n->as_table();
    if (!ct) schema_fail(invalid_type(*n, "a map"), n);
    std::map<std::string, PoseSpec> coords;
    // Each coordinate value must be a pose spec, so one bad entry stops the whole load at that
    // node.
    for (const auto& [k, v] : *ct) coords.emplace(std::string(k.str()), read_pose_spec(v));
    out.coords = std::move(coords);
  }
  out.center = r.int_array("center");
  out.left = r.int_array("left");
  out.right = r.int_array("right");
  out.up = r.int_array("up");
  out.down = r.int_array("down");
  out.extra = r.unnamed();
  return out;
}

CalibrationConfig read_calibration(const toml::table& t) {
  TableReader r(t, "CalibrationConfig");
  // Every calibration field is required; a missing one throws "missing field `key`" located at the
  // calibration table.
  auto need = [&](auto v, const char* key) {
    if (!v) schema_fail(fmt::format("missing field `{}`", key), &t);
    return *v;
  };
  CalibrationConfig c;
  c.pattern = need(r.str("pattern"), "pattern");
  c.spacing_mm = need(r.number("spacing_mm"), "spacing_mm");
  // Fetched separately so that a range error points at the value itself rather than at the table.
  const toml::node* mp = t.get("min_pairs");
  const int64_t min_pairs = need(r.integer("min_pairs"), "min_pairs");
  // min_pairs must fit u32: for example -1 fails here, while 0 passes and is refused later in
  // check_calibration.
  if (min_pairs < 0 || min_pairs > std::numeric_limits<uint32_t>::max())
    schema_fail(fmt::format("invalid value: integer `{}`, expected u32", min_pairs), mp);
  c.min_pairs = static_cast<uint32_t>(min_pairs);
  c.min_pitch_px = need(r.number("min_pitch_px"), "min_pitch_px");
  c.expect_baseline_mm = need(r.number("expect_baseline_mm"), "expect_baseline_mm");
  c.baseline_tolerance_mm = need(r.number("baseline_tolerance_mm"), "baseline_tolerance_mm");
  return c;
}

// Rust-style float display used by the operator texts: "0", "-1.5", "inf", "NaN".
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

}  // namespace

// Gives the kind word used in the "invalid type" messages; date, time and date-time all report as
// "datetime".
const char* toml_kind_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "value";
  }
}

// A station configuration is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxConfigBytes = off_t(kMaxConfigFileBytes);

// Maps the reader's failures to operator text: not a regular file, over the size limit, or the
// system error for any other errno, then refuses text that is not valid UTF-8.
Result<std::string, ConfigError> read_config_text(const std::filesystem::path& path) {
  auto read = base::read_file(path, kMaxConfigFileBytes);
  if (!read) {
    using Kind = base::ReadFileError::Kind;
    const auto& e = read.error();
    if (e.kind == Kind::not_regular) return fail(ConfigError::ReadFailed{path.string(), "not a regular file"});
    if (e.kind == Kind::too_large)
      return fail(ConfigError::ReadFailed{path.string(), fmt::format("larger than {} bytes", kMaxConfigBytes)});
    return fail(ConfigError::ReadFailed{path.string(), render_system_error(system_error_from_errno(e.code))});
  }
  if (!base::is_valid_utf8(*read))
    return fail(ConfigError::ReadFailed{path.string(), "stream did not contain valid UTF-8"});
  return std::move(*read);
}

// Works in two stages: TOML syntax errors are reported with the parser's line and column, then
// schema failures thrown while reading tables are caught and reported with their position when one
// is known. Only the top-level keys robot, movements and calibration are read.
Result<RawStationConfig, ConfigError> load_station_config_toml(const std::string& text,
                                                               const std::filesystem::path& path) {
  toml::table root;
  try {
    root = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    return fail(ConfigError::InvalidToml{path.string(),
                                         fmt::format("{} at line {}, column {}", e.description(), b.line, b.column)});
  }
  try {
    RawStationConfig raw;
    // Without a [robot] table the raw robot stays default-built, so validation later stops at the
    // missing park_counts.
    if (const toml::node* r = root.get("robot")) raw.robot = read_robot(expect_table(*r, "RawRobot"));
    if (const toml::node* m = root.get("movements")) {
      for (const auto& item : TableReader::as_array(*m))
        raw.movements.push_back(read_movement(expect_table(item, "RawMovement")));
    }
    if (const toml::node* c = root.get("calibration"))
      raw.calibration = read_calibration(expect_table(*c, "CalibrationConfig"));
    return raw;
  } catch (const SchemaFailure& f) {
    std::string where;
    if (f.where.begin.line) where = fmt::format(" at line {}, column {}", f.where.begin.line, f.where.begin.column);
    return fail(ConfigError::InvalidToml{path.string(), f.reason + where});
  }
}

// Needs exactly six values, each within 0..kMaxCount; for example axis 3 = -1 returns "axis 3 = -1
// is outside 0..=" followed by kMaxCount.
Result<Counts6, std::string> parse_six_counts(const std::vector<int64_t>& values) {
  if (values.size() != 6) return fail(fmt::format("expected 6 values (axes 1..6), got {}", values.size()));
  Counts6 out{};
  for (size_t i = 0; i < 6; ++i) {
    if (values[i] < 0 || values[i] > kMaxCount)
      return fail(fmt::format("axis {} = {} is outside 0..={}", i + 1, values[i], kMaxCount));
    out[i] = static_cast<int16_t>(values[i]);
  }
  return out;
}

namespace {

// 1 to 32 bytes: a lowercase letter or digit first, then lowercase letters, digits, '_' or '-'.
bool has_name_characters(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool is_builtin_pose_name(std::string_view name) {
  for (const char* b : kBuiltinPoseNames) {
    if (name == b) return true;
  }
  return false;
}

}  // namespace

// Adds one rule to the pose-name rules: a movement name must hold at least one non-digit, so "42"
// is refused while "4a" passes.
bool is_valid_movement_name(std::string_view name) {
  if (!has_name_characters(name) || is_builtin_pose_name(name)) return false;
  return name.find_first_not_of("0123456789") != std::string_view::npos;
}

bool is_valid_pose_name(std::string_view name) {
  return has_name_characters(name) && !is_builtin_pose_name(name);
}

namespace {

using Check = Status<ConfigError>;

// Uses the fallback when the key is absent and refuses NaN and infinities; for example settle_s =
// -0.1 gives "expected a number of seconds not less than 0, got -0.1".
Result<double, ConfigError> seconds_setting(const char* key, std::optional<double> given, double fallback,
                                            bool zero_allowed) {
  const double v = given.value_or(fallback);
  if (std::isfinite(v) && (zero_allowed ? v >= 0 : v > 0)) return v;
  return fail(ConfigError::InvalidRobotValue{
      key, fmt::format("expected a number of seconds {}, got {}", zero_allowed ? "not less than 0" : "greater than 0",
                       display_f64(v))});
}

// Runs first because check_joint_limits compares the park counts stored here against the limits.
Check check_park_and_timing(const RawRobot& r, StationConfig& c) {
  if (!r.park_counts) return fail(ConfigError::MissingParkCounts{});
  auto park = parse_six_counts(*r.park_counts);
  if (!park) return fail(ConfigError::RobotKeyNotSixCounts{"park_counts", park.error()});
  c.park_counts = *park;
  auto timeout = seconds_setting("timeout_s", r.timeout_s, 20.0, false);
  if (!timeout) return fail(timeout.error());
  // The time-out must also lie within the fixed bounds kMinMoveTimeoutS..kMaxMoveTimeoutS, each
  // limit having its own message.
  if (*timeout < kMinMoveTimeoutS)
    return fail(ConfigError::InvalidRobotValue{
        "timeout_s", fmt::format("expected a number of seconds not less than {} (within it one arm move reads the "
                                 "positions and travels for at least 300 ms), got {}",
                                 display_f64(kMinMoveTimeoutS), display_f64(*timeout))});
  if (*timeout > kMaxMoveTimeoutS)
    return fail(ConfigError::InvalidRobotValue{
        "timeout_s", fmt::format("expected a number of seconds not more than {} (the program's exit waits for a move "
                                 "under way and the park, each up to this time-out), got {}",
                                 display_f64(kMaxMoveTimeoutS), display_f64(*timeout))});
  c.timeout_s = *timeout;
  auto settle = seconds_setting("settle_s", r.settle_s, 0.3, true);
  if (!settle) return fail(settle.error());
  c.settle_s = *settle;
  auto manual = seconds_setting("manual_limit_s", r.manual_limit_s, 600.0, true);
  if (!manual) return fail(manual.error());
  c.manual_limit_s = *manual;
  return Done{};
}

// Needs the park counts: the park position must lie inside the limits.
Check check_joint_limits(const RawRobot& r, StationConfig& c) {
  // Checks each pair's order and range before storing it, then checks the park position; for
  // example limits [100, 200] with park 250 on that axis fail with ParkOutsideJointLimits for that
  // axis.
  if (!r.joint_limits)
    return fail(ConfigError::InvalidJointLimits{
        "Missing [robot].joint_limits (expected 6 pairs [low, high], e.g. [[0,4095], ... x5, [1200,1200]])"});
  if (r.joint_limits->size() != 6)
    return fail(ConfigError::InvalidJointLimits{fmt::format(
        "expected 6 pairs [low, high] (axes 1..6, one pair per axis), but got {} pairs", r.joint_limits->size())});
  for (int i = 0; i < 6; ++i) {
    const JointLimit& l = (*r.joint_limits)[i];
    if (l.low > l.high)
      return fail(ConfigError::InvalidJointLimits{
          fmt::format("axis {} has low {} greater than high {}", i + 1, l.low, l.high)});
    if (l.low < 0 || l.high > kMaxCount)
      return fail(ConfigError::InvalidJointLimits{
          fmt::format("axis {} interval [{}, {}] is outside 0..={}", i + 1, l.low, l.high, kMaxCount)});
    c.joint_limits[i] = l;
  }
  for (int i = 0; i < 6; ++i) {
    const JointLimit& l = c.joint_limits[i];
    if (c.park_counts[i] < l.low || c.park_counts[i] > l.high)
      return fail(ConfigError::ParkOutsideJointLimits{i + 1, c.park_counts[i], l.low, l.high});
  }
  return Done{};
}

// move_speed is required and must be 1..3400, with zero given its own error. park_speed defaults
// to 300 under the same range, and park_time_ms defaults to 800 and must be 1..65535.
Check check_speeds(const RawRobot& r, StationConfig& c) {
  if (!r.move_speed) return fail(ConfigError::MissingRobotKey{"move_speed"});
  if (*r.move_speed == 0) return fail(ConfigError::MoveSpeedZero{});
  if (*r.move_speed < 0 || *r.move_speed > 3400) return fail(ConfigError::MoveSpeedOutOfRange{*r.move_speed});
  c.move_speed = static_cast<uint16_t>(*r.move_speed);

  const int64_t park_speed = r.park_speed.value_or(300);
  if (park_speed == 0) return fail(ConfigError::ParkSpeedZero{});
  if (park_speed < 0 || park_speed > 3400) return fail(ConfigError::ParkSpeedOutOfRange{park_speed});
  c.park_speed = static_cast<uint16_t>(park_speed);

  const int64_t park_time = r.park_time_ms.value_or(800);
  if (park_time <= 0)
    return fail(ConfigError::InvalidRobotValue{
        "park_time_ms",
        "must be positive (milliseconds; larger is slower and gentler; the reference implementation defaults to 800)"});
  if (park_time > 65535)
    return fail(ConfigError::InvalidRobotValue{"park_time_ms", fmt::format("{} is outside the u16 range", park_time)});
  c.park_time_ms = static_cast<uint16_t>(park_time);
  return Done{};
}

// The tolerance band is needed only when confirmation is required; without a band, the provisional
// flag keeps its default. The channel defaults to Cache0B when absent and accepts only the strings
// "0x0B" and "0x38".
Check check_park_confirmation(const RawRobot& r, StationConfig& c) {
  c.park_confirm_required = r.park_confirm_required.value_or(false);
  if (r.park_counts_tolerance) {
    c.park_counts_tolerance = *r.park_counts_tolerance;
    c.park_counts_tolerance_provisional = false;
  } else if (c.park_confirm_required) {
    return fail(ConfigError::MissingToleranceBand{"park_counts_tolerance"});
  }
  if (!r.park_confirm_channel || *r.park_confirm_channel == "0x0B") {
    c.park_confirm_channel = ConfirmChannel::Cache0B;
  } else if (*r.park_confirm_channel == "0x38") {
    c.park_confirm_channel = ConfirmChannel::Direct38;
  } else {
    return fail(ConfigError::UnknownConfirmChannel{*r.park_confirm_channel});
  }
  return Done{};
}

Check check_calibration(const std::optional<CalibrationConfig>& given, StationConfig& c) {
  if (!given) return fail(ConfigError::MissingCalibration{});
  const CalibrationConfig& cal = *given;
  // Written as a negated comparison so that NaN also fails, which a plain <= 0 test would let
  // through.
  if (!(cal.spacing_mm > 0))
    return fail(ConfigError::InvalidRobotValue{"calibration.spacing_mm", "must be positive (millimeters)"});
  if (cal.min_pairs == 0) return fail(ConfigError::InvalidRobotValue{"calibration.min_pairs", "must be at least 1"});
  if (cal.min_pitch_px < 0 || !(cal.expect_baseline_mm > 0) || cal.baseline_tolerance_mm < 0)
    return fail(ConfigError::InvalidRobotValue{
        "calibration",
        "min_pitch_px / baseline_tolerance_mm must not be negative, and expect_baseline_mm must be positive"});
  c.calibration = cal;
  return Done{};
}

// A pose of the group's own naming: an array of six integer counts under a valid name.
Result<Counts6, ConfigError> named_pose_counts(const MovementGroup& g, const std::string& pose, const toml::array& a) {
  // The name is checked before any item, so a bad name is reported even when the counts are also
  // wrong.
  if (!is_valid_pose_name(pose)) return fail(ConfigError::InvalidPoseName{pose});
  const std::string label = fmt::format("movement {}.{}", g.name, pose);
  std::vector<int64_t> values;
  for (const auto& item : a) {
    auto i = item.as_integer();
    if (!i)
      return fail(ConfigError::NotSixCounts{
          label, fmt::format("every item must be an integer count, got {}", toml_kind_name(item))});
    values.push_back(i->get());
  }
  auto counts = parse_six_counts(values);
  if (!counts) return fail(ConfigError::NotSixCounts{label, counts.error()});
  return *counts;
}

// The five builtin poses come from their own fields. Other keys whose values are arrays become
// custom poses, and extra keys holding anything else are skipped without error.
Result<MovementGroup, ConfigError> movement_group(const RawMovement& m, size_t index) {
  if (!m.name) return fail(ConfigError::GroupWithoutName{index});
  MovementGroup g;
  g.name = *m.name;
  const std::pair<const char*, const std::optional<std::vector<int64_t>>*> builtins[] = {
      {"center", &m.center}, {"left", &m.left}, {"right", &m.right}, {"up", &m.up}, {"down", &m.down}};
  for (const auto& [pose, values] : builtins) {
    if (!*values) continue;
    auto counts = parse_six_counts(**values);
    if (!counts) return fail(ConfigError::NotSixCounts{fmt::format("movement {}.{}", g.name, pose), counts.error()});
    g.poses[pose] = *counts;
  }
  for (const auto& [key, value] : m.extra) {
    const toml::array* a = value.as_array();
    if (!a) continue;
    const std::string pose(key.str());
    auto counts = named_pose_counts(g, pose, *a);
    if (!counts) return fail(counts.error());
    g.poses[pose] = *counts;
  }
  return g;
}

// The settings taken as written, with their defaults.
void copy_plain_settings(RawRobot& r, StationConfig& c) {
  c.id = r.id.value_or("");
  c.calibration_path = r.calibration_path;
  // Default values: board margin 12, zone view "rotated-180", park mode exact.
  c.board_margin_px = r.board_margin_px.value_or(12);
  c.zone_view = r.zone_view.value_or("rotated-180");
  c.park_mode = r.park_mode.value_or(MoveMode::exact);
  c.park = r.park;
  c.park_timeout_s = r.park_timeout_s;
  c.park_on_exit = r.park_on_exit;
  c.move_mode = r.move_mode;
  c.soft_approach = r.soft_approach;
  c.speed_limit_counts = r.speed_limit_counts;
  c.trajectory_ramp_s = r.trajectory_ramp_s;
  c.staging_travel_counts = r.staging_travel_counts;
  c.acceleration = r.acceleration;
  c.position_p_coefficient = r.position_p_coefficient;
  c.position_i_coefficient = r.position_i_coefficient;
  c.position_d_coefficient = r.position_d_coefficient;
  c.min_pitch_px = r.min_pitch_px;
  c.calibrated_at = r.calibrated_at;
  c.joints = std::move(r.joints);
  c.extra = std::move(r.extra);
}

// The checks run in this order, and the first failure is the one reported.
Result<StationConfig, ConfigError> validate_raw(RawStationConfig raw, std::optional<std::filesystem::path> path) {
  RawRobot& r = raw.robot;
  StationConfig c;
  c.config_path = std::move(path);
  // Each check fills its part of c and the first failure returns at once, so the operator sees
  // only the first thing to fix.
  for (auto check : {check_park_and_timing, check_joint_limits, check_speeds, check_park_confirmation}) {
    if (auto checked = check(r, c); !checked) return fail(checked.error());
  }
  if (auto checked = check_calibration(raw.calibration, c); !checked) return fail(checked.error());
  // The group index goes into GroupWithoutName, so an unnamed group can still be located in the
  // file.
  for (size_t gi = 0; gi < raw.movements.size(); ++gi) {
    auto group = movement_group(raw.movements[gi], gi);
    if (!group) return fail(group.error());
    c.movements.push_back(std::move(*group));
  }
  // Runs last because it moves joints and extra out of r, after every check is done with it.
  copy_plain_settings(r, c);
  return c;
}

}  // namespace

Result<StationConfig, ConfigError> validate_station_config(const std::filesystem::path& path) {
  auto text = read_config_text(path);
  if (!text) return fail(text.error());
  auto raw = load_station_config_toml(*text, path);
  if (!raw) return fail(raw.error());
  return validate_raw(std::move(*raw), path);
}

Result<StationConfig, ConfigError> validate_station_config_text(const std::string& text) {
  // No path is recorded, so writeback_target later refuses a config built this way.
  auto raw = load_station_config_toml(text, "<memory>");
  if (!raw) return fail(raw.error());
  return validate_raw(std::move(*raw), std::nullopt);
}

Result<std::filesystem::path, ConfigError> writeback_target(const StationConfig& config) {
  if (config.config_path) return *config.config_path;
  return fail(ConfigError::WriteFailed{
      "<in-memory config>", "this config was not read from a file (from_toml_str); there is no file to write back to"});
}

RobotSettingsWriteback new_robot_settings_writeback(std::filesystem::path path, std::optional<WriteOutcome> write,
                                                    std::optional<int64_t> previous_move_speed, uint16_t applied_speed,
                                                    bool clamped, uint16_t park_time_ms) {
  RobotSettingsWriteback w;
  w.config_path = std::move(path);
  w.write = std::move(write);
  // The previous speed is kept only when it fits u16; otherwise the field keeps its default.
  if (previous_move_speed && *previous_move_speed >= 0 && *previous_move_speed <= 65535)
    w.previous_move_speed = static_cast<uint16_t>(*previous_move_speed);
  w.applied_speed = applied_speed;
  w.clamped = clamped;
  w.park_time_ms = park_time_ms;
  return w;
}

}  // namespace orx::station
