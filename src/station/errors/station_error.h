// The station error: what the arm layers report to the station's commands, one struct per kind
// holding what its text shows, wrapping a configuration or transport error where one is the cause.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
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
  struct Config {
    ConfigError error;
  };
  struct ArmIo {
    TransportError error;
  };
  struct WorkerUnavailable {
    std::string action, reason;
  };
  struct WorkerSpawnFailed {
    SystemError os;
  };
  struct ReadbackIncomplete {
    std::string what;
  };
  struct NotConverged {
    std::chrono::nanoseconds timeout{};
    ArmCoordinates target, last;
    std::vector<AxisMiss> misses;
    uint32_t readbacks = 0, failed_readbacks = 0;
  };
  struct ReadbackFailed {
    uint32_t readbacks = 0;
    std::chrono::nanoseconds time{};
    std::shared_ptr<const StationError> last;
  };
  struct Busy {
    std::string action, description;
    ArmOwnerKind owner = ArmOwnerKind::run;
  };
  struct NotAtPark {
    ParkConfirmation confirmation;
    std::string action;
  };
  // The move back to the safe pose was sent, but the arm gave a reason to doubt that it got there.
  struct ParkUnconfirmed {
    std::string why;
  };
  struct InvalidSpeed {};
  struct TorquePartial {
    std::string action;
    std::vector<uint8_t> written;
    uint8_t failed_id = 0;
    std::shared_ptr<const StationError> failure;
  };
  struct Internal {
    std::string text;
  };

  using Variant = std::variant<Config, ArmIo, WorkerUnavailable, WorkerSpawnFailed, ReadbackIncomplete, NotConverged,
                               ReadbackFailed, Busy, NotAtPark, ParkUnconfirmed, InvalidSpeed, TorquePartial, Internal>;
  Variant v;

  template <class T>
  requires detail::is_alternative<T, Variant> StationError(T alt)
      : v(std::move(alt)) {}  // NOLINT: every kind is a StationError

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }

  // The kinds built from their parts, as the arm layers report them.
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
  static StationError park_unconfirmed(std::string why);
  static StationError invalid_speed();
  static StationError torque_partial(std::string action, std::vector<uint8_t> written, uint8_t failed,
                                     StationError failure);
  static StationError internal(std::string text);
};

std::string describe_station_error(const StationError& e);
// The code a reply carries for the error, e.g. "arm_busy".
const char* station_error_code(const StationError& e);

}  // namespace orx::station
