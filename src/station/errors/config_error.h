// The failures of reading, checking and writing back the station configuration, one struct per kind
// holding what its text shows, and the quoting those texts use for operator input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace orx::station {

namespace detail {
// True when T is one of a variant's alternatives: an error converts from its own kinds only.
template <class T, class V>
inline constexpr bool is_alternative = false;
template <class T, class... A>
inline constexpr bool is_alternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);
}  // namespace detail

struct CellEditError {
  enum class Kind { unknown_axis, empty_input, not_a_number, zero_trim, out_of_range };
  Kind kind;
  std::string text;
};

struct ConfigError {
  struct ReadFailed {
    std::string path, io_error;
  };
  struct WriteFailed {
    std::string path, io_error;
  };
  struct InvalidToml {
    std::string path, parser_error;
  };
  struct MissingRobotKey {
    std::string key;
  };
  struct MissingParkCounts {};
  struct GroupWithoutName {
    size_t index = 0;
  };
  struct PoseWithoutCounts {
    std::string movement, pose;
  };
  struct PoseExists {
    std::string movement, pose;
  };
  struct LastPose {
    std::string pose, movement;
  };
  struct EmptyGroupCopy {
    std::string movement;
  };
  struct MovementExists {
    std::string name;
  };
  struct InvalidPoseName {
    std::string name;
  };
  // The name as the operator sent it: the text shows only its escaped beginning.
  struct InvalidMovementName {
    std::string name;
  };
  struct NotSixCounts {
    std::string label, reason;
  };
  struct MovementNotFound {
    std::string movement, path;
  };
  struct InvalidRobotValue {
    std::string key, reason;
  };
  struct MissingToleranceBand {
    std::string key;
  };
  struct RobotKeyNotSixCounts {
    std::string key, reason;
  };
  struct MoveSpeedZero {};
  struct InvalidPortPath {
    std::string path;
  };
  struct MoveSpeedOutOfRange {
    int64_t value = 0;
  };
  struct ParkSpeedZero {};
  struct ParkSpeedOutOfRange {
    int64_t value = 0;
  };
  struct UnknownConfirmChannel {
    std::string text;
  };
  struct InvalidJointLimits {
    std::string reason;
  };
  struct ParkOutsideJointLimits {
    int axis = 0;
    int64_t count = 0, low = 0, high = 0;
  };
  struct MissingCalibration {};
  struct InvalidCellInput {
    CellEditError cell;
  };
  struct RobotSectionNotFound {
    std::string path, key;
  };
  struct WritebackMovementNotFound {
    std::string movement, path, pose;
  };
  struct CannotRewriteCoords {
    std::string pose, path, reason;
  };

  using Variant = std::variant<ReadFailed, WriteFailed, InvalidToml, MissingRobotKey, MissingParkCounts,
                               GroupWithoutName, PoseWithoutCounts, PoseExists, LastPose, EmptyGroupCopy,
                               MovementExists, InvalidPoseName, InvalidMovementName, NotSixCounts, MovementNotFound,
                               InvalidRobotValue, MissingToleranceBand, RobotKeyNotSixCounts, MoveSpeedZero,
                               InvalidPortPath, MoveSpeedOutOfRange, ParkSpeedZero, ParkSpeedOutOfRange,
                               UnknownConfirmChannel, InvalidJointLimits, ParkOutsideJointLimits, MissingCalibration,
                               InvalidCellInput, RobotSectionNotFound, WritebackMovementNotFound, CannotRewriteCoords>;
  Variant v;

  template <class T>
  requires detail::is_alternative<T, Variant> ConfigError(T alt)
      : v(std::move(alt)) {}  // NOLINT: every kind is a ConfigError

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
};

std::string describe_config_error(const ConfigError& e);

// A string in double quotes with string-literal escapes, as error texts show operator input.
std::string quote_escaped(const std::string& s);

}  // namespace orx::station
