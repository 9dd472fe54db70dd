// The operator-facing text of each configuration error kind. The texts are shown unchanged, so each
// one lives here exactly once.
#include "station/errors/config_error.h"

#include "base/text.h"

#include <fmt/format.h>

namespace orx::station {

// Other error texts reach this quoting through the header; all of the escaping and quoting is done
// by base::debug_quoted.
std::string quote_escaped(const std::string& s) {
  return base::debug_quoted(s);
}

namespace {

// A name or a path may be anything an operator sent (megabytes, control bytes): the texts show its
// beginning and its length, never the whole of it.
std::string shown_name(const std::string& name) {
  // Used for the movement group name and the serial port path. Both are refused for the characters
  // they contain, so the text shows an escaped beginning in which the offending bytes stay
  // visible.
  return base::echo_escaped(name);
}
// The plain echo is used for the pose, movement and cell texts that the messages repeat back to
// the operator.
std::string shown(const std::string& text) {
  return base::echo_plain(text);
}
// Paths get the plain echo with base::kPathEchoShown as its second argument. This is the only
// place a path's echo differs from the other plain echoes.
std::string shown_path(const std::string& path) {
  return base::echo_plain(path, base::kPathEchoShown);
}

// The I/O error text is appended exactly as the caller supplied it. Only the path goes through the
// shortened echo.
std::string text(const ConfigError::ReadFailed& e) {
  return fmt::format("Failed to read config {}: {}", shown_path(e.path), e.io_error);
}

std::string text(const ConfigError::WriteFailed& e) {
  return fmt::format("Failed to write config {}: {}", shown_path(e.path), e.io_error);
}

// The parser's message follows the path unchanged, so its position information reaches the
// operator as the parser wrote it.
std::string text(const ConfigError::InvalidToml& e) {
  return fmt::format("Config file {} is not valid TOML: {}", shown_path(e.path), e.parser_error);
}

// The key is printed as given. The text says outright that nothing will be defaulted, so the
// operator knows the run stopped on purpose rather than using a fallback.
std::string text(const ConfigError::MissingRobotKey& e) {
  return fmt::format(
      "Config is missing [robot].{}: the new arm requires this entry, and no value will be guessed for you", e.key);
}

// This kind carries no data, so the text is a fixed string. It keeps the new arm's park_counts
// apart from the legacy [robot].park, because the two hold counts for different arms.
std::string text(const ConfigError::MissingParkCounts&) {
  return "Config is missing the new arm's safe pose [robot].park_counts: it is **6 servo counts** (0..4095, "
         "ordered as axes 1..6). The legacy arm's [robot].park holds SO-101 counts, which this station does "
         "not reuse (the two keys are not the same thing). Please write in the measured safe pose (for "
         "example the 6 values from `move --joint 2043 2092 1195 1250 2000 1200`) - no value will be guessed "
         "here, and a guessed safe pose would drive the real robot";
}

// The index is the position of the nameless [[movements]] group, printed as a plain number. The
// group has no name to show instead.
std::string text(const ConfigError::GroupWithoutName& e) {
  return fmt::format("[[movements]] group {} is missing name", e.index);
}

// Both names pass through the plain echo. The text tells the operator to teach the cell before
// writing it, because a pose with no counts has nothing to drive to.
std::string text(const ConfigError::PoseWithoutCounts& e) {
  return fmt::format(
      "Pose {}.{} has no joint counts yet. Teach this cell first (read the current position, or nudge one axis "
      "at a time), then write it into the config - no value will be guessed here",
      shown(e.movement), shown(e.pose));
}

std::string text(const ConfigError::PoseExists& e) {
  return fmt::format(
      "movement {} already has pose {}; to change it, edit that cell directly, or choose another name to save "
      "a new one",
      shown(e.movement), shown(e.pose));
}

// Deleting the last pose is refused because a group with no poses renders no row. That would leave
// a block the operator can neither see nor delete. The quotes around the pose are literal; the
// shown text goes between them.
std::string text(const ConfigError::LastPose& e) {
  return fmt::format(
      "This is the last pose \"{}\" in {}: deleting it leaves an empty group. An empty group can be written and "
      "read back, but a group with no poses draws no row at all on the page, so you would get a block that "
      "is invisible and cannot be deleted. To make room, add a cell to this group first, or replace the whole "
      "group",
      shown(e.pose), shown(e.movement));
}

// This is the copy-side twin of LastPose: copying a group with no poses would create the same
// unclickable, invisible block.
std::string text(const ConfigError::EmptyGroupCopy& e) {
  return fmt::format(
      "movement {} has no pose bare key at all (empty group): copying it would produce a block that is "
      "invisible and cannot be deleted (the page renders by row, and with no row there is no cell to "
      "click). Teach at least one cell in this group first, or copy a different group",
      shown(e.movement));
}

std::string text(const ConfigError::MovementExists& e) {
  return fmt::format(
      "The config already has movement {}; a new group must use another name (the page suggests `<source group "
      "name>-2` automatically)",
      shown(e.name));
}

// Pose names use the plain echo inside literal quotes, unlike movement names. The rule the text
// states (lowercase ASCII, digits, _ and -, at most 32 characters, not a built-in name) is what
// the operator sees, not a check made here.
std::string text(const ConfigError::InvalidPoseName& e) {
  return fmt::format(
      "Pose name \"{}\" is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (at most 32 "
      "characters, and not the 5 built-in names center/up/down/left/right). The name is written directly as a "
      "key in the config",
      shown(e.name));
}

// This is the one name text that uses the escaped echo, matching the note on InvalidMovementName
// in the header.
std::string text(const ConfigError::InvalidMovementName& e) {
  return fmt::format(
      "Movement group name {} is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (1 to 32 "
      "characters, starting with a letter or a digit; not a number alone and not one of the 5 pose names "
      "center/up/down/left/right). The name labels every pose of the group and is written into the config",
      shown_name(e.name));
}

// Both label and reason are inserted as the caller supplied them. The reason carries the detail of
// what was wrong with the six counts.
std::string text(const ConfigError::NotSixCounts& e) {
  return fmt::format("{} is not 6 joint counts: {}", e.label, e.reason);
}

std::string text(const ConfigError::MovementNotFound& e) {
  return fmt::format("movement {} not found in config file {}", shown(e.movement), shown_path(e.path));
}

std::string text(const ConfigError::InvalidRobotValue& e) {
  return fmt::format("Invalid value for [robot].{}: {}", e.key, e.reason);
}

// The band is required only when park_confirm_required is true, because torque release is gated on
// it. The text names the switch that turns the missing band into a provisional, marked value
// instead.
std::string text(const ConfigError::MissingToleranceBand& e) {
  return fmt::format(
      "Config is missing [robot].{}: with `park_confirm_required = true` the confirmation band must be given "
      "explicitly (per-axis counts, ordered as axes 1..6), because it is what the hard gate \"refuse to "
      "release torque when not confirmed at park\" decides on. To use it as a report only, set "
      "`park_confirm_required` to false - then a missing band yields a provisional value that is marked in the "
      "reply",
      e.key);
}

std::string text(const ConfigError::RobotKeyNotSixCounts& e) {
  return fmt::format("[robot].{} is not 6 joint counts: {}", e.key, e.reason);
}

// Zero gets its own kind, separate from out-of-range, because the firmware reads 0 as maximum
// speed. For example, move_speed = 0 lands here, while move_speed = 5000 lands in
// MoveSpeedOutOfRange with value 5000.
std::string text(const ConfigError::MoveSpeedZero&) {
  return "[robot].move_speed is 0: 0 means maximum speed (firmware semantics), and calibration moves must "
         "not use maximum speed. Please give a positive speed value (e.g. 300)";
}

std::string text(const ConfigError::InvalidPortPath& e) {
  return fmt::format(
      "Serial port path {} cannot be written to the config: [robot].port must be a non-empty path without "
      "quotes / backslashes / newlines (e.g. /dev/ttyUSB0 or COM3)",
      shown_name(e.path));
}

// The accepted range is 1..=3400 inclusive. The value is printed as the signed integer that was
// read.
std::string text(const ConfigError::MoveSpeedOutOfRange& e) {
  return fmt::format(
      "[robot].move_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware clamps "
      "to ±3400 itself)",
      e.value);
}

std::string text(const ConfigError::ParkSpeedZero&) {
  return "[robot].park_speed is 0: 0 means maximum speed (firmware semantics), and returning to the safe "
         "pose must not use maximum speed. Please give a positive speed value (e.g. 300)";
}

std::string text(const ConfigError::ParkSpeedOutOfRange& e) {
  return fmt::format(
      "[robot].park_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware clamps "
      "to ±3400 itself)",
      e.value);
}

// Only the two channel spellings named in the text are offered to the operator. The rejected text
// is shown between literal quotes.
std::string text(const ConfigError::UnknownConfirmChannel& e) {
  return fmt::format(
      "[robot].park_confirm_channel = \"{}\" is not a known channel: expected \"0x0B\" (AT32 cache) or \"0x38\" "
      "(direct servo-position read)",
      e.text);
}

std::string text(const ConfigError::InvalidJointLimits& e) {
  return fmt::format("Invalid [robot].joint_limits: {}", e.reason);
}

// Startup is refused rather than clamping park into the limits, because park is the basis for
// releasing torque. For example, axis 2 with count 4000 and limits 100 and 3900 gives "axis 2 =
// 4000 falls outside joint_limits [100, 3900]".
std::string text(const ConfigError::ParkOutsideJointLimits& e) {
  return fmt::format(
      "[robot].park_counts axis {} = {} falls outside joint_limits [{}, {}]: if park itself were clamped, "
      "\"moving to park\" would become \"moving to a silently altered position\", and it is still the basis for "
      "releasing torque => refusing startup",
      e.axis, e.count, e.low, e.high);
}

std::string text(const ConfigError::MissingCalibration&) {
  return "Config is missing the [calibration] section: a calibration run needs it (pattern / spacing_mm / "
         "min_pairs / min_pitch_px / expect_baseline_mm / baseline_tolerance_mm)";
}

// Only the cell's text is shown. The CellEditError kind chooses nothing in this message.
std::string text(const ConfigError::InvalidCellInput& e) {
  return fmt::format("Invalid coordinate cell input: {}", shown(e.cell.text));
}

std::string text(const ConfigError::RobotSectionNotFound& e) {
  return fmt::format("[robot] section not found in config file {}; cannot write back {}", e.path, e.key);
}

// The text points the operator at reloading, since the page's copy may be older than the file that
// lost the group.
std::string text(const ConfigError::WritebackMovementNotFound& e) {
  return fmt::format(
      "[[movements]] name = \"{}\" not found in config file {}; cannot write back coords.{}; reload the config "
      "on the page first (the page re-reads the file every 2 seconds)",
      shown(e.movement), shown_path(e.path), shown(e.pose));
}

std::string text(const ConfigError::CannotRewriteCoords& e) {
  return fmt::format("Cannot rewrite coords.{} in {}: {}", shown(e.pose), shown_path(e.path), e.reason);
}

}  // namespace

// std::visit calls the text overload for whichever alternative is held. Every kind added to
// ConfigError::Variant therefore needs its own overload above, or this line fails to compile.
std::string describe_config_error(const ConfigError& e) {
  return std::visit([](const auto& kind) { return text(kind); }, e.v);
}

}  // namespace orx::station
