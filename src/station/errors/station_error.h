// The station error: what the arm layers report to the station's commands, wrapping a
// configuration or transport error where one is the cause, with its code and operator-facing text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/errors/config_error.h"
#include "station/errors/system_error.h"
#include "station/errors/transport_error.h"

namespace orx::station {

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