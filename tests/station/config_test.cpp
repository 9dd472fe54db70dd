// Locating, parsing and validating the station configuration file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "station/config/config.h"
#include "station/config/config_location.h"
#include "station/config/run_plan.h"
#include "station/station_test_util.h"

namespace orx::station {
namespace {

using test::ConfigText;
using test::ScratchDir;
using ::testing::HasSubstr;

// A case table's expected kind of configuration error.
using KindCheck = bool (*)(const ConfigError&);
// kind_is<Kind> turns a ConfigError variant into a plain function, so a case table can store the
// expected error kind as a KindCheck pointer. A null pointer in such a table means the case must
// succeed.
template <class Kind>
bool kind_is(const ConfigError& e) {
  return e.is<Kind>();
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before setenv or unsetenv runs, because the pointer returned
  // by getenv may not survive a later change to the environment. A std::nullopt value unsets the
  // variable for the scope.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // This puts back the copied value, or unsets the variable if it had none. Nested ScopedEnv
  // objects for one name restore the original state only because C++ destroys them in reverse
  // order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the caller's pointer is stored, so the name must outlive this object. Every use here
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// ScopedCwd switches the process working directory for one scope and restores the previous one on
// destruction. The working directory is shared by the whole process, so tests using this cannot
// safely run on parallel threads.
class ScopedCwd {
 public:
  // old_ is captured in the initializer, before the body changes directory. If the switch throws,
  // the object never finishes construction and no restore is attempted.
  explicit ScopedCwd(const std::filesystem::path& p) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// When VELNOR_STATION_CONFIG is set it is the only source consulted. A valid
// scripts/config.trovik.toml in the working directory does not rescue a bad value.
TEST(LocateStationConfig, EnvironmentVariableDecidesAlone) {
  ScratchDir dir;
  const auto file = dir.write("named.toml", "x = 1\n");
  // This decoy is exactly what the upward search would find, so the failing cases below show that
  // the search is skipped whenever the variable is set.
  dir.write("scripts/config.trovik.toml", "x = 1\n");
  ScopedCwd cwd(dir.path());

  {
    // The inner scope restores the variable before the loop sets it again.
    ScopedEnv env("VELNOR_STATION_CONFIG", file.string());
    auto r = locate_station_config();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, file);
  }
  struct Case {
    const char* what;
    std::string value;
  };
  // A directory, a missing path and an empty string are all reported as "does not exist". The
  // message echoes the value verbatim, so for the empty case "exist: " is followed directly by the
  // hint in parentheses.
  for (const Case& c : {Case{"directory", dir.path().string()},
                        Case{"missing file", (dir.path() / "nope.toml").string()}, Case{"empty value", ""}}) {
    ScopedEnv env("VELNOR_STATION_CONFIG", c.value);
    auto r = locate_station_config();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, "station_config");
    EXPECT_EQ(r.error().message,
              "the station configuration pointed to by VELNOR_STATION_CONFIG does not exist: " + c.value +
                  " (point it at scripts/config.trovik.toml, or unset this environment variable)")
        << c.what;
  }
}

// The search starts in the working directory and climbs through its parents, looking for
// scripts/config.trovik.toml in each. Starting from a/b/c it checks a/b/c, whose scripts folder is
// empty, then a/b, then a, where the file is found.
TEST(LocateStationConfig, SearchesUpwardFromTheWorkingDirectory) {
  ScratchDir dir;
  const auto file = dir.write("a/scripts/config.trovik.toml", "x = 1\n");
  std::filesystem::create_directories(dir.path() / "a/b/c/scripts");  // a folder without the file
  // Unsetting the variable makes locate_station_config fall through to the upward search.
  ScopedEnv env("VELNOR_STATION_CONFIG", std::nullopt);
  ScopedCwd cwd(dir.path() / "a/b/c");
  auto r = locate_station_config();
  ASSERT_TRUE(r.ok()) << r.error().message;
  // Both sides go through canonical because the found path is built from the working directory. It
  // may be spelled differently from the path write() returned, for example through a symlinked
  // temporary folder.
  EXPECT_EQ(std::filesystem::canonical(*r), std::filesystem::canonical(file));
}

// The expected failure relies on no scripts/config.trovik.toml existing in the scratch directory
// or any of its parents. The message tells the user to set the variable.
TEST(LocateStationConfig, NotFoundAnywhere) {
  ScratchDir dir;
  ScopedEnv env("VELNOR_STATION_CONFIG", std::nullopt);
  ScopedCwd cwd(dir.path());
  auto r = locate_station_config();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "station configuration scripts/config.trovik.toml not found: please set VELNOR_STATION_CONFIG to point at "
            "it");
}

TEST(StationOutputRoot, DerivedFromTheConfigPathOrAPerUserFolder) {
  // XDG_STATE_HOME is pinned to an absolute value so the fallback column of the table is
  // predictable.
  ScopedEnv xdg("XDG_STATE_HOME", "/var/lib/someone/state");
  const std::filesystem::path fallback = "/var/lib/someone/state/orx-station/out";
  struct Case {
    std::optional<std::string> config;
    std::filesystem::path root;
  };
  const Case cases[] = {
      {"/proj/scripts/config.trovik.toml", "/proj/out/station"},
      {"scripts/config.trovik.toml", "out/station"},
      {"/scripts/config.trovik.toml", "/out/station"},
      {"config.trovik.toml", fallback},
      {"/config.trovik.toml", fallback},
      {std::nullopt, fallback},
  };
  for (const Case& c : cases) {
    // The table holds strings, which are converted to the optional path station_output_root takes.
    // A missing string becomes std::nullopt, meaning no config path.
    std::optional<std::filesystem::path> p;
    if (c.config) p = *c.config;
    EXPECT_EQ(station_output_root(p), c.root) << c.config.value_or("<none>");
  }
}

// With no config path, the fallback is XDG_STATE_HOME when it is set and absolute. Otherwise it is
// HOME followed by .local/state/orx-station/out.
TEST(StationOutputRoot, FallbackNeverUsesASharedTemporaryFolder) {
  ScopedEnv home("HOME", "/home/operator");
  {
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    EXPECT_EQ(station_output_root(std::nullopt), "/home/operator/.local/state/orx-station/out");
  }
  {
    // The result matches the unset case, so a relative XDG_STATE_HOME falls back to HOME instead
    // of being joined onto the working directory.
    ScopedEnv xdg("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
    EXPECT_EQ(station_output_root(std::nullopt), "/home/operator/.local/state/orx-station/out");
  }
}

// ---------------------------------------------------------------------------------------------

Result<RawStationConfig, ConfigError> parse(const std::string& text) {
  // Every parse uses the display name station.toml, and the error descriptions checked below
  // include that name.
  return load_station_config_toml(text, "station.toml");
}

// Each case either parses (reason is null) or fails as InvalidToml. On failure the description
// must contain both the fixed prefix and the reason phrase. This stage only checks types and
// shapes; ranges are left to validation, which is why a negative joint limit still parses here.
TEST(LoadStationConfigToml, StrictTypesAndSchemaPhrases) {
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // nullptr: parses
  };
  // The default calibration body from ConfigText, placed under its table header, is the smallest
  // document with a calibration table that parses.
  const std::string cal = "[calibration]\n" + *ConfigText{}.calibration;
  // Types are strict. An integer is accepted for a number key such as timeout_s, but a float is
  // rejected for an integer key, and fixed-length arrays reject any other length. A pose spec must
  // be either six counts or a pose table, so a table with an extra or missing field matches
  // neither form. Duplicate keys and syntax errors report a line number.
  const Case cases[] = {
      {"only a calibration table", cal, nullptr},
      {"integer for a number key", "[robot]\ntimeout_s = 5\n", nullptr},
      {"float for an integer key", "[robot]\nmove_speed = 300.0\n", "expected i64"},
      {"string for an integer key", "[robot]\nmove_speed = \"300\"\n", "invalid type: string \"300\", expected i64"},
      {"three park counts parse", "[robot]\npark_counts = [1, 2, 3]\n", nullptr},
      {"three-value tolerance band", "[robot]\npark_counts_tolerance = [1, 2, 3]\n",
       "invalid length 3, expected an array of length 6"},
      {"tolerance outside i16", "[robot]\npark_counts_tolerance = [1, 2, 3, 4, 5, 40000]\n", "expected i16"},
      {"limit pair outside i16", "[robot]\njoint_limits = [[0, 70000]]\n",
       "invalid value: integer `70000`, expected i16"},
      {"negative limit parses", "[robot]\njoint_limits = [[0, -5]]\n", nullptr},
      {"limit triple", "[robot]\njoint_limits = [[0, 1, 2]]\n", "an array of length 2"},
      {"park_mode with a capital", "[robot]\npark_mode = \"Exact\"\n",
       "unknown variant `Exact`, expected `exact` or `sync`"},
      {"move_mode is free text", "[robot]\nmove_mode = \"whatever\"\n", nullptr},
      {"boolean as string", "[robot]\npark_confirm_required = \"yes\"\n", "expected a boolean"},
      {"robot is not a table", "robot = 5\n", "expected struct RawRobot"},
      {"movement is not a table", "movements = [1]\n", "expected struct RawMovement"},
      {"calibration is not a table", "calibration = \"x\"\n", "expected struct CalibrationConfig"},
      {"calibration field missing", "[calibration]\npattern = \"8x6\"\nspacing_mm = 1.0\n",
       "missing field `min_pairs`"},
      {"min_pairs negative",
       "[calibration]\npattern = \"8x6\"\nspacing_mm = 1.0\nmin_pairs = -1\nmin_pitch_px = 0\n"
       "expect_baseline_mm = 1\nbaseline_tolerance_mm = 0\n",
       "expected u32"},
      {"built-in pose with a float", "[[movements]]\nname = \"g\"\ncenter = [1, 2, 3, 4, 5, 6.5]\n", "expected i64"},
      {"coords as six counts", "[[movements]]\nname = \"g\"\n[movements.coords]\np = [1, 2, 3, 4, 5, 6]\n", nullptr},
      {"coords as a pose table with pitch",
       "[[movements]]\nname = \"g\"\n[movements.coords]\np = {x = 1, y = 2, z = 3, pitch = 12, roll = 0, claw = 0}\n",
       nullptr},
      {"pose table with pitch and pitch_tenths",
       "[[movements]]\nname = \"g\"\n[movements.coords]\np = {x = 1, y = 2, z = 3, pitch = 12, pitch_tenths = 12, roll "
       "= 0, "
       "claw = 0}\n",
       "data did not match any variant of untagged enum PoseSpec"},
      {"pose table missing claw",
       "[[movements]]\nname = \"g\"\n[movements.coords]\np = {x = 1, y = 2, z = 3, pitch = 12, roll = 0}\n",
       "data did not match any variant of untagged enum PoseSpec"},
      {"coords value is a string", "[[movements]]\nname = \"g\"\n[movements.coords]\np = \"x\"\n",
       "data did not match any variant of untagged enum PoseSpec"},
      {"duplicate key", "[robot]\nmove_speed = 1\nmove_speed = 2\n", "line 3"},
      {"broken syntax", "[robot\n", "line 1"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.text);
    if (!c.reason) {
      // The error is only described when parsing failed, since r.error() has nothing to show on
      // success.
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : describe_config_error(r.error()));
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // Whatever the cause, every failure from this parser must be the InvalidToml kind.
    EXPECT_TRUE(r.error().is<ConfigError::InvalidToml>()) << c.what;
    const std::string text = describe_config_error(r.error());
    EXPECT_THAT(text, HasSubstr("Config file station.toml is not valid TOML: ")) << c.what;
    EXPECT_THAT(text, HasSubstr(c.reason)) << c.what;
  }
}

// Keys the schema does not name are handled by table. In [robot] and in each [[movements]] group
// they are kept in an extra map, where a movements key such as p1 can later be read as a custom
// pose. An unknown top-level key and an unknown [calibration] key are accepted without error.
TEST(LoadStationConfigToml, UnnamedKeysAreKeptOrIgnored) {
  auto r = parse(
      "top = 1\n[robot]\nport = \"/dev/ttyUSB0\"\nzeta = 2\ntimeout_s = 5\n[[movements]]\nname = \"g\"\n"
      "p1 = [1, 2, 3, 4, 5, 6]\nnote = \"text\"\n[calibration]\n" +
      *ConfigText{}.calibration + "unknown = 3\n");
  ASSERT_TRUE(r.ok()) << describe_config_error(r.error());
  // The integer 5 given for timeout_s is stored as the number 5.0.
  EXPECT_EQ(r->robot.timeout_s, 5.0);
  std::vector<std::string> robot_extra;
  for (const auto& [k, v] : r->robot.extra) robot_extra.emplace_back(k.str());
  // extra holds exactly the two unnamed keys; timeout_s, a schema key, is not duplicated there.
  EXPECT_EQ(robot_extra, (std::vector<std::string>{"port", "zeta"}));
  ASSERT_EQ(r->movements.size(), 1u);
  EXPECT_TRUE(r->movements[0].extra.contains("p1"));
  EXPECT_TRUE(r->movements[0].extra.contains("note"));
  ASSERT_TRUE(r->calibration);
}

// A missing file, a directory and text that is not valid UTF-8 all become ReadFailed. The
// directory case carries the operating system's error code in parentheses.
TEST(ReadConfigText, UnreadableOrNotUtf8) {
  ScratchDir dir;
  auto missing = read_config_text(dir.path() / "none.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<ConfigError::ReadFailed>());
  EXPECT_THAT(describe_config_error(missing.error()),
              HasSubstr("Failed to read config " + (dir.path() / "none.toml").string() + ": "));
  auto folder = read_config_text(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(describe_config_error(folder.error()), HasSubstr("(os error 21)"));
  // The lone high byte, with no continuation bytes after it, is not valid UTF-8. The file is
  // therefore rejected at read time, before any TOML parsing.
  auto bad = read_config_text(dir.write("latin1.toml", "name = \"caf\xE9\"\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<ConfigError::ReadFailed>());
}

// A FIFO with no writer (it would block forever) and a file far beyond any configuration are refused
// before anything is read.
TEST(ReadConfigText, NonRegularAndOversizedFilesAreRefused) {
  ScratchDir dir;
  const auto fifo = dir.path() / "station.toml";
  // If read_config_text opened and read this FIFO without checking the file type first, the test
  // would hang, because nothing ever writes to it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = read_config_text(fifo);
  ASSERT_FALSE(piped.ok());
  EXPECT_EQ(describe_config_error(piped.error()), "Failed to read config " + fifo.string() + ": not a regular file");
  // A character device is refused the same way, with the same "not a regular file" text.
  auto device = read_config_text("/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_THAT(describe_config_error(device.error()), HasSubstr("not a regular file"));

  const auto big = dir.path() / "big.toml";
  // truncate grows the empty file to (4 << 20) + 1 = 4194305 bytes without writing any data. That
  // is one byte over the 4194304 limit named in the message, so the refusal comes from the size
  // check, not from reading the file.
  ASSERT_EQ(::truncate(dir.write("big.toml", "").c_str(), (4 << 20) + 1), 0);
  auto oversized = read_config_text(big);
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(describe_config_error(oversized.error()),
            "Failed to read config " + big.string() + ": larger than 4194304 bytes");
}

// ---------------------------------------------------------------------------------------------

std::string validation_text(const ConfigText& c) {
  // The result is rendered for failure messages: "<valid>" on success, otherwise the error
  // description.
  auto r = validate_station_config_text(c.str());
  return r.ok() ? "<valid>" : describe_config_error(r.error());
}

// Each case starts from the valid default ConfigText, applies one change, and checks the error
// kind, plus the exact description when text is non-empty. Only the first failing check is
// reported. Among the robot checks, move_speed must be 1..=3400 with zero as its own kind,
// park_time_ms must be 1..=65535, confirmation needs a tolerance band, and the channel string is
// case-sensitive.
TEST(ValidateStationConfig, EveryCheckInOrder) {
  using K = ConfigError;
  struct Case {
    const char* what;
    std::function<void(ConfigText&)> change;
    KindCheck kind;    // null: valid
    std::string text;  // exact text when given
  };
  const std::string limits_all = "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]";
  // timeout_s must be finite and within 1..=300 seconds. 0, inf and nan fail the "greater than 0"
  // wording, while 1e-6 and 0.999 fail the floor, and both bounds themselves pass. settle_s and
  // manual_limit_s accept zero, including -0.0. The messages print numbers in shortest form, such
  // as 1e-06, 1e+300 and NaN.
  const Case cases[] = {
      {"valid base", [](ConfigText&) {}, nullptr, ""},
      {"park_counts first, before other missing keys",
       [](ConfigText& c) {
         // set returns the ConfigText, so calls chain, and a std::nullopt value deletes the key.
         // The reported kind is MissingParkCounts, which shows that park_counts is checked before
         // move_speed and joint_limits.
         c.set("park_counts", std::nullopt).set("move_speed", std::nullopt).set("joint_limits", std::nullopt);
       },
       kind_is<K::MissingParkCounts>, ""},
      {"seven park counts", [](ConfigText& c) { c.set("park_counts", "[1, 2, 3, 4, 5, 6, 7]"); },
       kind_is<K::RobotKeyNotSixCounts>,
       "[robot].park_counts is not 6 joint counts: expected 6 values (axes 1..6), got 7"},
      {"negative park count", [](ConfigText& c) { c.set("park_counts", "[1, -1, 3, 4, 5, 1200]"); },
       kind_is<K::RobotKeyNotSixCounts>, "[robot].park_counts is not 6 joint counts: axis 2 = -1 is outside 0..=4095"},
      {"timeout zero", [](ConfigText& c) { c.set("timeout_s", "0"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got 0"},
      {"timeout inf", [](ConfigText& c) { c.set("timeout_s", "inf"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got inf"},
      {"timeout nan", [](ConfigText& c) { c.set("timeout_s", "nan"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds greater than 0, got NaN"},
      {"timeout of a microsecond", [](ConfigText& c) { c.set("timeout_s", "1e-6"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds not less than 1 (within it one arm move "
       "reads the positions and travels for at least 300 ms), got 1e-06"},
      {"timeout just under the floor", [](ConfigText& c) { c.set("timeout_s", "0.999"); },
       kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds not less than 1 (within it one arm move "
       "reads the positions and travels for at least 300 ms), got 0.999"},
      {"timeout at the floor passes", [](ConfigText& c) { c.set("timeout_s", "1.0"); }, nullptr, ""},
      {"timeout at the ceiling passes", [](ConfigText& c) { c.set("timeout_s", "300.0"); }, nullptr, ""},
      {"timeout of an hour", [](ConfigText& c) { c.set("timeout_s", "3600"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds not more than 300 (the program's exit "
       "waits for a move under way and the park, each up to this time-out), got 3600"},
      {"timeout of 1e300", [](ConfigText& c) { c.set("timeout_s", "1e300"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].timeout_s: expected a number of seconds not more than 300 (the program's exit "
       "waits for a move under way and the park, each up to this time-out), got 1e+300"},
      {"settle zero passes", [](ConfigText& c) { c.set("settle_s", "0"); }, nullptr, ""},
      {"settle negative zero passes", [](ConfigText& c) { c.set("settle_s", "-0.0"); }, nullptr, ""},
      {"settle negative", [](ConfigText& c) { c.set("settle_s", "-1.5"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].settle_s: expected a number of seconds not less than 0, got -1.5"},
      {"manual limit zero passes", [](ConfigText& c) { c.set("manual_limit_s", "0"); }, nullptr, ""},
      {"manual limit negative", [](ConfigText& c) { c.set("manual_limit_s", "-2"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].manual_limit_s: expected a number of seconds not less than 0, got -2"},
      {"joint limits missing", [](ConfigText& c) { c.set("joint_limits", std::nullopt); },
       kind_is<K::InvalidJointLimits>,
       "Invalid [robot].joint_limits: Missing [robot].joint_limits (expected 6 pairs [low, high], e.g. [[0,4095], ... "
       "x5, [1200,1200]])"},
      {"five limit pairs", [](ConfigText& c) { c.set("joint_limits", "[[0, 1], [0, 1], [0, 1], [0, 1], [0, 1]]"); },
       kind_is<K::InvalidJointLimits>,
       "Invalid [robot].joint_limits: expected 6 pairs [low, high] (axes 1..6, one pair per axis), but got 5 pairs"},
      {"low above high",
       [](ConfigText& c) {
         // Only the fourth pair is reversed, and it is reported with the one-based axis number 4.
         c.set("joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [3000, 2000], [0, 4095], [0, 4095]]");
       },
       kind_is<K::InvalidJointLimits>, "Invalid [robot].joint_limits: axis 4 has low 3000 greater than high 2000"},
      {"negative low",
       [](ConfigText& c) {
         // [-5, -5] has low equal to high, so it passes the ordering check and fails the range
         // check instead, reported as axis 2.
         c.set("joint_limits", "[[0, 4095], [-5, -5], [0, 4095], [0, 4095], [0, 4095], [0, 4095]]");
       },
       kind_is<K::InvalidJointLimits>, "Invalid [robot].joint_limits: axis 2 interval [-5, -5] is outside 0..=4095"},
      {"high above 4095",
       [](ConfigText& c) {
         // 4096 is one past the top of the 0..=4095 range.
         c.set("joint_limits", "[[0, 4096], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095]]");
       },
       kind_is<K::InvalidJointLimits>, "Invalid [robot].joint_limits: axis 1 interval [0, 4096] is outside 0..=4095"},
      {"park at its limits passes",
       [](ConfigText& c) {
         // Limits are inclusive: a park count lying exactly on a bound is accepted.
         c.set("joint_limits", "[[2043, 4095], [0, 2092], [0, 4095], [0, 4095], [0, 4095], [1200, 1200]]");
       },
       nullptr, ""},
      {"park below low on axis 6",
       [](ConfigText& c) {
         // The axis 6 park count of 1200 lies one below the low bound of 1201. Startup is refused
         // rather than clamping the park position.
         c.set("joint_limits", "[[0, 4095], [0, 4095], [0, 4095], [0, 4095], [0, 4095], [1201, 1300]]");
       },
       kind_is<K::ParkOutsideJointLimits>,
       "[robot].park_counts axis 6 = 1200 falls outside joint_limits [1201, 1300]: if park itself were clamped, "
       "\"moving to park\" would become \"moving to a silently altered position\", and it is still the basis for "
       "releasing torque => refusing startup"},
      {"move speed missing", [](ConfigText& c) { c.set("move_speed", std::nullopt); }, kind_is<K::MissingRobotKey>,
       "Config is missing [robot].move_speed: the new arm requires this entry, and no value will be guessed for you"},
      {"move speed zero", [](ConfigText& c) { c.set("move_speed", "0"); }, kind_is<K::MoveSpeedZero>, ""},
      {"move speed 3400 passes", [](ConfigText& c) { c.set("move_speed", "3400"); }, nullptr, ""},
      {"move speed 3401", [](ConfigText& c) { c.set("move_speed", "3401"); }, kind_is<K::MoveSpeedOutOfRange>,
       "[robot].move_speed = 3401 is out of range: the speed register value must be 1..=3400 (the firmware clamps to "
       "±3400 itself)"},
      {"move speed negative", [](ConfigText& c) { c.set("move_speed", "-5"); }, kind_is<K::MoveSpeedOutOfRange>,
       "[robot].move_speed = -5 is out of range: the speed register value must be 1..=3400 (the firmware clamps to "
       "±3400 itself)"},
      {"park speed zero", [](ConfigText& c) { c.set("park_speed", "0"); }, kind_is<K::ParkSpeedZero>, ""},
      {"park speed too high", [](ConfigText& c) { c.set("park_speed", "4000"); }, kind_is<K::ParkSpeedOutOfRange>, ""},
      {"park time zero", [](ConfigText& c) { c.set("park_time_ms", "0"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].park_time_ms: must be positive (milliseconds; larger is slower and gentler; the "
       "reference implementation defaults to 800)"},
      {"park time 65535 passes", [](ConfigText& c) { c.set("park_time_ms", "65535"); }, nullptr, ""},
      {"park time 65536", [](ConfigText& c) { c.set("park_time_ms", "65536"); }, kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].park_time_ms: 65536 is outside the u16 range"},
      {"confirmation required without band", [](ConfigText& c) { c.set("park_confirm_required", "true"); },
       kind_is<K::MissingToleranceBand>, ""},
      {"channel lower-case b", [](ConfigText& c) { c.set("park_confirm_channel", "\"0x0b\""); },
       kind_is<K::UnknownConfirmChannel>,
       "[robot].park_confirm_channel = \"0x0b\" is not a known channel: expected \"0x0B\" (AT32 cache) or \"0x38\" "
       "(direct servo-position read)"},
      {"no calibration table", [](ConfigText& c) { c.calibration.reset(); }, kind_is<K::MissingCalibration>, ""},
      {"spacing zero",
       [](ConfigText& c) {
         // Each replacement calibration body is complete, so only the single field under test can
         // fail.
         c.calibration =
             "pattern = \"8x6\"\nspacing_mm = 0\nmin_pairs = 1\nmin_pitch_px = 0\nexpect_baseline_mm = "
             "1\nbaseline_tolerance_mm = 0\n";
       },
       kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].calibration.spacing_mm: must be positive (millimeters)"},
      {"min pairs zero",
       [](ConfigText& c) {
         // min_pairs = 0 passes the u32 type check but fails validation, which requires at least
         // 1.
         c.calibration =
             "pattern = \"8x6\"\nspacing_mm = 1\nmin_pairs = 0\nmin_pitch_px = 0\nexpect_baseline_mm = "
             "1\nbaseline_tolerance_mm = 0\n";
       },
       kind_is<K::InvalidRobotValue>, "Invalid value for [robot].calibration.min_pairs: must be at least 1"},
      {"baseline zero",
       [](ConfigText& c) {
         // expect_baseline_mm = 0 fails one combined check whose message does not say which field
         // is at fault. Zero is allowed for min_pitch_px and baseline_tolerance_mm.
         c.calibration =
             "pattern = \"8x6\"\nspacing_mm = 1\nmin_pairs = 1\nmin_pitch_px = 0\nexpect_baseline_mm = "
             "0\nbaseline_tolerance_mm = 0\n";
       },
       kind_is<K::InvalidRobotValue>,
       "Invalid value for [robot].calibration: min_pitch_px / baseline_tolerance_mm must not be negative, and "
       "expect_baseline_mm must be positive"},
      {"group without name", [](ConfigText& c) { c.movements += "[[movements]]\ncenter = [1, 2, 3, 4, 5, 1200]\n"; },
       kind_is<K::GroupWithoutName>, "[[movements]] group 1 is missing name"},
      {"five-value center",
       [](ConfigText& c) { c.movements = "[[movements]]\nname = \"g1\"\ncenter = [1, 2, 3, 4, 5]\n"; },
       kind_is<K::NotSixCounts>, "movement g1.center is not 6 joint counts: expected 6 values (axes 1..6), got 5"},
      {"custom pose with a capital", [](ConfigText& c) { c.movements += "Pose1 = [1, 2, 3, 4, 5, 6]\n"; },
       kind_is<K::InvalidPoseName>, ""},
      {"custom key with a string value is ignored", [](ConfigText& c) { c.movements += "Pose1 = \"note\"\n"; }, nullptr,
       ""},
      {"custom pose with a float item", [](ConfigText& c) { c.movements += "p2 = [1, 2, 3, 4.5, 5, 6]\n"; },
       kind_is<K::NotSixCounts>,
       "movement g1.p2 is not 6 joint counts: every item must be an integer count, got float"},
      {"custom pose out of range", [](ConfigText& c) { c.movements += "p2 = [1, 2, 3, 4, 5, 4096]\n"; },
       kind_is<K::NotSixCounts>, "movement g1.p2 is not 6 joint counts: axis 6 = 4096 is outside 0..=4095"},
      {"group with only coords",
       [](ConfigText& c) {
         // In the movement cases above, the unnamed group appended after g1 is reported as group
         // 1, so groups are counted from zero. An extra key holding a string is not treated as a
         // pose. An extra key holding an array needs a valid pose name and six integer counts in
         // range. As this case shows, a group with only coords and no built-in poses is valid.
         c.movements = "[[movements]]\nname = \"g1\"\n[movements.coords]\np = [1, 2, 3, 4, 5, 6]\n";
       },
       nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh ConfigText for each case means changes never carry over from one case to the next.
    ConfigText t;
    c.change(t);
    auto r = validate_station_config_text(t.str());
    if (!c.kind) {
      // validation_text validates again only to put the error text into the failure message.
      EXPECT_TRUE(r.ok()) << c.what << ": " << validation_text(t);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // The kind is checked even when no exact text is pinned, as for MoveSpeedZero or
    // MissingCalibration.
    EXPECT_TRUE(c.kind(r.error())) << c.what << ": " << describe_config_error(r.error());
    if (!c.text.empty()) {
      EXPECT_EQ(describe_config_error(r.error()), c.text) << c.what;
    }
  }
}

// Keys absent from the default text take defaults, such as timeout_s 20 and settle_s 0.3. Without
// a band, park_counts_tolerance is 20 on each axis and flagged provisional. Supplying a band
// clears the flag.
TEST(ValidateStationConfig, DefaultsAndCarriedValues) {
  ConfigText t;
  // port is not a validated field, so c.port stays empty and the given value survives only in
  // extra.
  t.set("park_mode", "\"sync\"").set("park_confirm_channel", "\"0x38\"").set("port", "\"/dev/ttyUSB0\"");
  // These two custom poses are appended to the default group. The later count of 3 poses means the
  // default group contributes one pose of its own.
  t.movements += "zeta = [1, 2, 3, 4, 5, 6]\nup = [6, 5, 4, 3, 2, 1]\n";
  ScratchDir dir;
  const auto path = dir.write("config.toml", t.str());
  // Validating from a file records config_path, unlike validate_station_config_text, as the
  // writeback test relies on.
  auto r = validate_station_config(path);
  ASSERT_TRUE(r.ok()) << describe_config_error(r.error());
  const StationConfig& c = *r;
  EXPECT_EQ(c.config_path, path);
  EXPECT_EQ(c.timeout_s, 20.0);
  EXPECT_EQ(c.settle_s, 0.3);
  EXPECT_EQ(c.manual_limit_s, 600.0);
  EXPECT_EQ(c.park_time_ms, 800);
  EXPECT_EQ(c.park_speed, 300);
  EXPECT_EQ(c.move_speed, 300);
  EXPECT_EQ(c.zone_view, "rotated-180");
  EXPECT_EQ(c.board_margin_px, 12);
  EXPECT_EQ(c.park_counts_tolerance, (Counts6{20, 20, 20, 20, 20, 20}));
  EXPECT_TRUE(c.park_counts_tolerance_provisional);
  EXPECT_EQ(c.park_confirm_channel, ConfirmChannel::Direct38);
  EXPECT_EQ(c.park_mode, MoveMode::sync);
  EXPECT_TRUE(c.port.empty());
  EXPECT_TRUE(c.extra.contains("port"));
  ASSERT_EQ(c.movements.size(), 1u);
  EXPECT_EQ(c.movements[0].poses.size(), 3u);

  // t keeps every earlier change. Supplying a band is what makes park_confirm_required = true
  // pass, in contrast to the MissingToleranceBand case.
  t.set("park_counts_tolerance", "[1, 2, 3, 4, 5, 6]").set("park_confirm_required", "true");
  auto banded = validate_station_config_text(t.str());
  ASSERT_TRUE(banded.ok());
  EXPECT_FALSE(banded->park_counts_tolerance_provisional);
  EXPECT_EQ(banded->park_counts_tolerance, (Counts6{1, 2, 3, 4, 5, 6}));
}

// The example must do more than load: it must calibrate. That takes three distances, each with the
// five built-in poses the automatic run searches from, and at least [calibration].min_pairs poses in a
// taught run (a smaller plan can only end in "insufficient_pairs").
TEST(ValidateStationConfig, ShippedExampleValidates) {
  // ORX_SOURCE_DIR is a macro holding the source tree root, so the example file is read from the
  // source tree.
  auto r = validate_station_config(std::filesystem::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml");
  ASSERT_TRUE(r.ok()) << describe_config_error(r.error());
  ASSERT_EQ(r->movements.size(), 3u);
  // Identical centers collapse in the set, so a final size of 3 proves the three groups differ.
  std::set<Counts6> centers;
  for (const MovementGroup& m : r->movements) {
    for (const char* pose : {"center", "up", "down", "left", "right"})
      EXPECT_TRUE(m.poses.count(pose)) << m.name << " has no " << pose;
    if (m.poses.count("center")) centers.insert(m.poses.at("center"));
  }
  EXPECT_EQ(centers.size(), 3u) << "the three distances must not be copies of one another";

  // The third argument selects the automatic plan (true) or the taught one (false). Both plans
  // must reach at least min_pairs entries.
  const RunPlanBuild taught = build_run_plan(*r, {}, false);
  ASSERT_TRUE(taught.plan.ok()) << taught.plan.error().message;
  // Requiring min_pairs of at least 1 keeps the entry-count assertions from passing trivially
  // against zero.
  EXPECT_GE(r->calibration.min_pairs, 1u);
  EXPECT_GE(taught.plan->entries.size(), r->calibration.min_pairs);
  const RunPlanBuild automatic = build_run_plan(*r, {}, true);
  ASSERT_TRUE(automatic.plan.ok()) << automatic.plan.error().message;
  EXPECT_GE(automatic.plan->entries.size(), r->calibration.min_pairs);
}

// A config validated from text has no file path, so writeback_target returns an error instead of a
// target. The message uses the placeholder name <in-memory config>.
TEST(WritebackTarget, InMemoryConfigHasNoFile) {
  auto c = validate_station_config_text(ConfigText{}.str());
  ASSERT_TRUE(c.ok());
  auto t = writeback_target(*c);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(describe_config_error(t.error()),
            "Failed to write config <in-memory config>: this config was not read from a file (from_toml_str); there "
            "is no file to write back to");
}

// The cases show the rules: names are 1..32 characters, must not start with '_' or '-', and may
// contain lowercase letters, digits, '_' and '-'. Capitals, spaces, dots and quotes are invalid,
// and built-in names such as center and up are reserved.
TEST(PoseNames, Rules) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {{"p1", true},
                        {"0abc", true},
                        {"a_b-c", true},
                        {std::string(32, 'a'), true},
                        {std::string(33, 'a'), false},
                        {"", false},
                        {"Pose1", false},
                        {"_x", false},
                        {"-x", false},
                        {"center", false},
                        {"up", false},
                        {"a b", false},
                        {"a.b", false},
                        {"a\"b", false}};
  // Each failure message names the offending case; the empty name prints as nothing.
  for (const Case& c : cases) EXPECT_EQ(is_valid_pose_name(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace orx::station
