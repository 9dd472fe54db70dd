// Configuration error values and their operator-facing texts. The texts are shown unchanged, so
// each one lives here exactly once.
#include "station/errors/config_error.h"

#include "base/text.h"

#include <fmt/format.h>

namespace orx::station {

std::string quote_escaped(const std::string& s) {
  return base::debug_quoted(s);
}

using K = ConfigError::Kind;

ConfigError ConfigError::read_failed(const std::string& p, const std::string& e) {
  return {K::ReadFailed, {p, e}};
}
ConfigError ConfigError::write_failed(const std::string& p, const std::string& e) {
  return {K::WriteFailed, {p, e}};
}
ConfigError ConfigError::invalid_toml(const std::string& p, const std::string& e) {
  return {K::InvalidToml, {p, e}};
}
ConfigError ConfigError::missing_robot_key(const std::string& k) {
  return {K::MissingRobotKey, {k}};
}
ConfigError ConfigError::missing_park_counts() {
  return {K::MissingParkCounts, {}};
}
ConfigError ConfigError::group_without_name(size_t i) {
  return {K::GroupWithoutName, {std::to_string(i)}};
}
ConfigError ConfigError::pose_without_counts(const std::string& m, const std::string& p) {
  return {K::PoseWithoutCounts, {m, p}};
}
ConfigError ConfigError::pose_exists(const std::string& m, const std::string& p) {
  return {K::PoseExists, {m, p}};
}
ConfigError ConfigError::last_pose(const std::string& p, const std::string& m) {
  return {K::LastPose, {p, m}};
}
ConfigError ConfigError::empty_group_copy(const std::string& m) {
  return {K::EmptyGroupCopy, {m}};
}
ConfigError ConfigError::movement_exists(const std::string& n) {
  return {K::MovementExists, {n}};
}
ConfigError ConfigError::invalid_pose_name(const std::string& n) {
  return {K::InvalidPoseName, {n}};
}
ConfigError ConfigError::invalid_movement_name(const std::string& n) {
  // The name may be anything an operator sent (megabytes, control bytes): the text shows its escaped
  // beginning and its length, never the whole of it.
  constexpr size_t kShown = 64;
  if (n.size() <= kShown) return {K::InvalidMovementName, {quote_escaped(n)}};
  return {K::InvalidMovementName,
          {fmt::format("{}... ({} bytes in all)", quote_escaped(n.substr(0, kShown)), n.size())}};
}
ConfigError ConfigError::not_six_counts(const std::string& l, const std::string& r) {
  return {K::NotSixCounts, {l, r}};
}
ConfigError ConfigError::movement_not_found(const std::string& m, const std::string& p) {
  return {K::MovementNotFound, {m, p}};
}
ConfigError ConfigError::invalid_robot_value(const std::string& k, const std::string& r) {
  return {K::InvalidRobotValue, {k, r}};
}
ConfigError ConfigError::missing_tolerance_band(const std::string& k) {
  return {K::MissingToleranceBand, {k}};
}
ConfigError ConfigError::robot_key_not_six_counts(const std::string& k, const std::string& r) {
  return {K::RobotKeyNotSixCounts, {k, r}};
}
ConfigError ConfigError::move_speed_zero() {
  return {K::MoveSpeedZero, {}};
}
ConfigError ConfigError::invalid_port_path(const std::string& p) {
  return {K::InvalidPortPath, {quote_escaped(p)}};
}
ConfigError ConfigError::move_speed_out_of_range(int64_t v) {
  return {K::MoveSpeedOutOfRange, {std::to_string(v)}};
}
ConfigError ConfigError::park_speed_zero() {
  return {K::ParkSpeedZero, {}};
}
ConfigError ConfigError::park_speed_out_of_range(int64_t v) {
  return {K::ParkSpeedOutOfRange, {std::to_string(v)}};
}
ConfigError ConfigError::unknown_confirm_channel(const std::string& t) {
  return {K::UnknownConfirmChannel, {t}};
}
ConfigError ConfigError::invalid_joint_limits(const std::string& r) {
  return {K::InvalidJointLimits, {r}};
}
ConfigError ConfigError::park_outside_joint_limits(int axis, int64_t count, int64_t low, int64_t high) {
  return {K::ParkOutsideJointLimits,
          {std::to_string(axis), std::to_string(count), std::to_string(low), std::to_string(high)}};
}
ConfigError ConfigError::missing_calibration() {
  return {K::MissingCalibration, {}};
}
ConfigError ConfigError::invalid_cell_input(const CellEditError& e) {
  ConfigError c{K::InvalidCellInput, {e.text}};
  c.cell_ = e;
  return c;
}
ConfigError ConfigError::robot_section_not_found(const std::string& p, const std::string& k) {
  return {K::RobotSectionNotFound, {p, k}};
}
ConfigError ConfigError::writeback_movement_not_found(const std::string& m, const std::string& p,
                                                      const std::string& pose) {
  return {K::WritebackMovementNotFound, {m, p, pose}};
}
ConfigError ConfigError::cannot_rewrite_coords(const std::string& pose, const std::string& p, const std::string& r) {
  return {K::CannotRewriteCoords, {pose, p, r}};
}

std::string describe_config_error(const ConfigError& e) {
  const auto& v = e.values();
  auto a = [&](size_t i) -> const std::string& { return v.at(i); };
  switch (e.kind()) {
    case K::ReadFailed:
      return fmt::format("Failed to read config {}: {}", a(0), a(1));
    case K::WriteFailed:
      return fmt::format("Failed to write config {}: {}", a(0), a(1));
    case K::InvalidToml:
      return fmt::format("Config file {} is not valid TOML: {}", a(0), a(1));
    case K::MissingRobotKey:
      return fmt::format(
          "Config is missing [robot].{}: the new arm requires this entry, and no value will be guessed for you", a(0));
    case K::MissingParkCounts:
      return "Config is missing the new arm's safe pose [robot].park_counts: it is **6 servo counts** (0..4095, "
             "ordered as axes 1..6). The legacy arm's [robot].park holds SO-101 counts, which this station **does "
             "not reuse** (the two keys are not the same thing). Please write in the measured safe pose (for "
             "example the 6 values from `move --joint 2043 2092 1195 1250 2000 1200`) - no value will be guessed "
             "here, and a guessed safe pose would drive the real robot";
    case K::GroupWithoutName:
      return fmt::format("[[movements]] group {} is missing name", a(0));
    case K::PoseWithoutCounts:
      return fmt::format(
          "Pose {}.{} has no joint counts yet. Teach this cell first (read the current position, or nudge one axis "
          "at a time), then write it into the config - no value will be guessed here",
          a(0), a(1));
    case K::PoseExists:
      return fmt::format(
          "movement {} already has pose {}; to change it, edit that cell directly, or choose another name to save "
          "a new one",
          a(0), a(1));
    case K::LastPose:
      return fmt::format(
          "This is the last pose \"{}\" in {}: deleting it leaves an empty group. An empty group can be written and "
          "read back, but a group with no poses **draws no row at all** on the page, so you would get a block that "
          "is invisible and cannot be deleted. To make room, add a cell to this group first, or replace the whole "
          "group",
          a(0), a(1));
    case K::EmptyGroupCopy:
      return fmt::format(
          "movement {} has no pose bare key at all (empty group): copying it would produce a block that is "
          "**invisible and cannot be deleted** (the page renders by row, and with no row there is no cell to "
          "click). Teach at least one cell in this group first, or copy a different group",
          a(0));
    case K::MovementExists:
      return fmt::format(
          "The config already has movement {}; a new group must use another name (the page suggests `<source group "
          "name>-2` automatically)",
          a(0));
    case K::InvalidPoseName:
      return fmt::format(
          "Pose name \"{}\" is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (at most 32 "
          "characters, and not the 5 built-in names center/up/down/left/right). The name is written directly as a "
          "key in the config",
          a(0));
    case K::InvalidMovementName:
      return fmt::format(
          "Movement group name {} is invalid: use only ASCII lowercase letters, digits, `_`, and `-` (1 to 32 "
          "characters, starting with a letter or a digit). The name labels every pose of the group and is written "
          "into the config",
          a(0));
    case K::NotSixCounts:
      return fmt::format("{} is not 6 joint counts: {}", a(0), a(1));
    case K::MovementNotFound:
      return fmt::format("movement {} not found in config file {}", a(0), a(1));
    case K::InvalidRobotValue:
      return fmt::format("Invalid value for [robot].{}: {}", a(0), a(1));
    case K::MissingToleranceBand:
      return fmt::format(
          "Config is missing [robot].{}: with `park_confirm_required = true` the confirmation band **must be given "
          "explicitly** (per-axis counts, ordered as axes 1..6), because it is what the hard gate \"refuse to "
          "release torque when not confirmed at park\" decides on. To use it as a report only, set "
          "`park_confirm_required` to false - then a missing band yields a provisional value that is marked in the "
          "reply",
          a(0));
    case K::RobotKeyNotSixCounts:
      return fmt::format("[robot].{} is not 6 joint counts: {}", a(0), a(1));
    case K::MoveSpeedZero:
      return "[robot].move_speed is 0: 0 means **maximum speed** (firmware semantics), and calibration moves must "
             "not use maximum speed. Please give a positive speed value (e.g. 300)";
    case K::InvalidPortPath:
      return fmt::format(
          "Serial port path {} cannot be written to the config: [robot].port must be a non-empty path without "
          "quotes / backslashes / newlines (e.g. /dev/ttyUSB0 or COM3)",
          a(0));
    case K::MoveSpeedOutOfRange:
      return fmt::format(
          "[robot].move_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware clamps "
          "to ±3400 itself)",
          a(0));
    case K::ParkSpeedZero:
      return "[robot].park_speed is 0: 0 means **maximum speed** (firmware semantics), and returning to the safe "
             "pose must not use maximum speed. Please give a positive speed value (e.g. 300)";
    case K::ParkSpeedOutOfRange:
      return fmt::format(
          "[robot].park_speed = {} is out of range: the speed register value must be 1..=3400 (the firmware clamps "
          "to ±3400 itself)",
          a(0));
    case K::UnknownConfirmChannel:
      return fmt::format(
          "[robot].park_confirm_channel = \"{}\" is not a known channel: expected \"0x0B\" (AT32 cache) or \"0x38\" "
          "(direct servo-position read)",
          a(0));
    case K::InvalidJointLimits:
      return fmt::format("Invalid [robot].joint_limits: {}", a(0));
    case K::ParkOutsideJointLimits:
      return fmt::format(
          "[robot].park_counts axis {} = {} falls outside joint_limits [{}, {}]: if park itself were clamped, "
          "\"moving to park\" would become \"moving to a silently altered position\", and it is still the basis for "
          "releasing torque => refusing startup",
          a(0), a(1), a(2), a(3));
    case K::MissingCalibration:
      return "Config is missing the [calibration] section: a calibration run needs it (pattern / spacing_mm / "
             "min_pairs / min_pitch_px / expect_baseline_mm / baseline_tolerance_mm)";
    case K::InvalidCellInput:
      return fmt::format("Invalid coordinate cell input: {}", a(0));
    case K::RobotSectionNotFound:
      return fmt::format("[robot] section not found in config file {}; cannot write back {}", a(0), a(1));
    case K::WritebackMovementNotFound:
      return fmt::format(
          "[[movements]] name = \"{}\" not found in config file {}; cannot write back coords.{}; reload the config "
          "on the page first (the page re-reads the file every 2 seconds)",
          a(0), a(1), a(2));
    case K::CannotRewriteCoords:
      return fmt::format("Cannot rewrite coords.{} in {}: {}", a(0), a(1), a(2));
  }
  return "unknown configuration error";
}

}  // namespace orx::station