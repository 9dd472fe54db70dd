// The failure values of the station's configuration and arm layers: configuration errors, serial
// transport errors and the station error that wraps them, each with its operator-facing text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/arm_types.h"

namespace orx::station {

// "100ms", "1.5s", "250µs": a number directly followed by its unit, no trailing zero digits.
std::string format_short_duration(std::chrono::nanoseconds d);

// An operating-system error: its message and its code.
struct SystemError {
  int code = 0;
  std::string message;
};
SystemError system_error_from_errno(int err);
std::string render_system_error(const SystemError& e);

// ---------------------------------------------------------------------------------------------
// Configuration errors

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
  static ConfigError cannot_rewrite_coords(const std::string& pose, const std::string& path,
                                           const std::string& reason);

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

// ---------------------------------------------------------------------------------------------
// Serial transport errors

struct TransportError {
  enum class Kind {
    Io,
    Open,
    Closed,
    UnsupportedBaud,
    TimedOut,
    ChecksumMismatch,
    BadFrame,
    PayloadTooLong,
    ServoIdOutOfRange,
    ReplyTooShort,
  };
  Kind kind = Kind::Closed;
  SystemError os;                         // Io
  std::string port;                       // Open
  std::string text;                       // Open cause, TimedOut what, BadFrame text, ReplyTooShort what
  std::chrono::nanoseconds timeout{};     // TimedOut
  uint32_t baud = 0;                      // UnsupportedBaud
  uint8_t received = 0, computed = 0;     // ChecksumMismatch
  size_t count = 0, limit = 0;            // PayloadTooLong; ReplyTooShort (count = received, limit = needed)
  unsigned id = 0;                        // ServoIdOutOfRange

  static TransportError io(SystemError e);
  static TransportError open(std::string port, std::string cause);
  static TransportError closed();
  static TransportError unsupported_baud(uint32_t baud);
  static TransportError timed_out(std::string what, std::chrono::nanoseconds timeout);
  static TransportError checksum_mismatch(uint8_t received, uint8_t computed);
  static TransportError bad_frame(std::string text);
  static TransportError payload_too_long(size_t count, size_t limit);
  static TransportError servo_id_out_of_range(unsigned id);
  static TransportError reply_too_short(std::string what, size_t needed, size_t received);
};

std::string describe_transport_error(const TransportError& e);
std::string render_arm_coordinates(const ArmCoordinates& c);

// ---------------------------------------------------------------------------------------------
// Station errors

struct AxisMiss {
  int axis = 0;  // 1..6
  int distance = 0;
  int tolerance = 0;
};

struct StationError {
  enum class Kind {
    station_config = 0,
    arm_io,
    arm_worker_unavailable,
    arm_worker_spawn_failed,
    arm_readback_incomplete,
    arm_not_converged,
    arm_readback_failed,
    arm_busy,
    arm_not_at_park,
    arm_invalid_speed,
    arm_torque_partial,
    station_internal,
  };
  Kind kind = Kind::station_internal;
  std::optional<ConfigError> config;
  std::optional<TransportError> transport;
  std::string action;  // worker_unavailable, busy, not_at_park, torque_partial
  std::string text;    // worker_unavailable reason, busy description, readback_incomplete, internal
  SystemError os;      // spawn failed
  ArmOwnerKind owner = ArmOwnerKind::run;
  std::shared_ptr<const StationError> inner;  // readback_failed, torque_partial
  std::vector<uint8_t> written;
  uint8_t failed_id = 0;
  std::optional<ParkConfirmation> confirmation;
  std::chrono::nanoseconds duration{};  // not_converged time-out, readback_failed time
  ArmCoordinates target, last;
  std::vector<AxisMiss> misses;
  uint32_t readbacks = 0, failed_readbacks = 0;

  static StationError from_config(ConfigError e);
  static StationError arm_io(TransportError e);
  static StationError worker_unavailable(std::string action, std::string reason);
  static StationError worker_spawn_failed(SystemError e);
  static StationError readback_incomplete(std::string what);
  static StationError not_converged(std::chrono::nanoseconds timeout, ArmCoordinates target, ArmCoordinates last,
                                    std::vector<AxisMiss> misses, uint32_t readbacks, uint32_t failed);
  static StationError readback_failed(uint32_t readbacks, std::chrono::nanoseconds time, StationError last);
  static StationError busy(std::string action, std::string description, ArmOwnerKind owner);
  static StationError not_at_park(ParkConfirmation c, std::string action);
  static StationError invalid_speed();
  static StationError torque_partial(std::string action, std::vector<uint8_t> written, uint8_t failed,
                                     StationError failure);
  static StationError internal(std::string text);
};

std::string describe_station_error(const StationError& e);
const char* station_error_code(StationError::Kind k);

}  // namespace orx::station
