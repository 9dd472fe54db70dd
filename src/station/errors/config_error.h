// The failures of reading, checking and writing back the station configuration, each with the
// text the operator sees, and the quoting those texts use for operator input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orx::station {

struct CellEditError {
  enum class Kind { unknown_axis, empty_input, not_a_number, zero_trim, out_of_range };
  Kind kind;
  std::string text;
};

class ConfigError {
 public:
  enum class Kind {
    ReadFailed = 0,
    WriteFailed,
    InvalidToml,
    MissingRobotKey,
    MissingParkCounts,
    GroupWithoutName,
    PoseWithoutCounts,
    PoseExists,
    LastPose,
    EmptyGroupCopy,
    MovementExists,
    InvalidPoseName,
    NotSixCounts,
    MovementNotFound,
    InvalidRobotValue,
    MissingToleranceBand,
    RobotKeyNotSixCounts,
    MoveSpeedZero,
    InvalidPortPath,
    MoveSpeedOutOfRange,
    ParkSpeedZero,
    ParkSpeedOutOfRange,
    UnknownConfirmChannel,
    InvalidJointLimits,
    ParkOutsideJointLimits,
    MissingCalibration,
    InvalidCellInput,
    RobotSectionNotFound,
    WritebackMovementNotFound,
    CannotRewriteCoords,
    InvalidMovementName,
  };

  static ConfigError read_failed(const std::string& path, const std::string& io_error);
  static ConfigError write_failed(const std::string& path, const std::string& io_error);
  static ConfigError invalid_toml(const std::string& path, const std::string& parser_error);
  static ConfigError missing_robot_key(const std::string& key);
  static ConfigError missing_park_counts();
  static ConfigError group_without_name(size_t index);
  static ConfigError pose_without_counts(const std::string& movement, const std::string& pose);
  static ConfigError pose_exists(const std::string& movement, const std::string& pose);
  static ConfigError last_pose(const std::string& pose, const std::string& movement);
  static ConfigError empty_group_copy(const std::string& movement);
  static ConfigError movement_exists(const std::string& name);
  static ConfigError invalid_pose_name(const std::string& name);
  static ConfigError invalid_movement_name(const std::string& name);
  static ConfigError not_six_counts(const std::string& label, const std::string& reason);
  static ConfigError movement_not_found(const std::string& movement, const std::string& path);
  static ConfigError invalid_robot_value(const std::string& key, const std::string& reason);
  static ConfigError missing_tolerance_band(const std::string& key);
  static ConfigError robot_key_not_six_counts(const std::string& key, const std::string& reason);
  static ConfigError move_speed_zero();
  static ConfigError invalid_port_path(const std::string& path);
  static ConfigError move_speed_out_of_range(int64_t value);
  static ConfigError park_speed_zero();
  static ConfigError park_speed_out_of_range(int64_t value);
  static ConfigError unknown_confirm_channel(const std::string& text);
  static ConfigError invalid_joint_limits(const std::string& reason);
  static ConfigError park_outside_joint_limits(int axis, int64_t count, int64_t low, int64_t high);
  static ConfigError missing_calibration();
  static ConfigError invalid_cell_input(const CellEditError& e);
  static ConfigError robot_section_not_found(const std::string& path, const std::string& key);
  static ConfigError writeback_movement_not_found(const std::string& movement, const std::string& path,
                                                  const std::string& pose);
  static ConfigError cannot_rewrite_coords(const std::string& pose, const std::string& path, const std::string& reason);

  Kind kind() const { return kind_; }
  // The values the text is built from, in the order of its placeholders.
  const std::vector<std::string>& values() const { return values_; }
  const std::optional<CellEditError>& cell_error() const { return cell_; }

 private:
  ConfigError(Kind k, std::vector<std::string> v) : kind_(k), values_(std::move(v)) {}
  Kind kind_;
  std::vector<std::string> values_;
  std::optional<CellEditError> cell_;
};

std::string describe_config_error(const ConfigError& e);

// A string in double quotes with string-literal escapes, as error texts show operator input.
std::string quote_escaped(const std::string& s);

}  // namespace orx::station