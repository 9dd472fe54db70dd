// Station error values, their codes and their operator-facing texts.
#include "station/errors/station_error.h"

#include <fmt/format.h>

#include "station/errors/duration_text.h"
#include "station/arm/torque_gate.h"

namespace orx::station {

using SK = StationError::Kind;

StationError StationError::from_config(ConfigError e) {
  StationError s;
  s.kind = SK::station_config;
  s.config = std::move(e);
  return s;
}
StationError StationError::arm_io(TransportError e) {
  StationError s;
  s.kind = SK::arm_io;
  s.transport = std::move(e);
  return s;
}
StationError StationError::worker_unavailable(std::string action, std::string reason) {
  StationError s;
  s.kind = SK::arm_worker_unavailable;
  s.action = std::move(action);
  s.text = std::move(reason);
  return s;
}
StationError StationError::worker_spawn_failed(SystemError e) {
  StationError s;
  s.kind = SK::arm_worker_spawn_failed;
  s.os = std::move(e);
  return s;
}
StationError StationError::readback_incomplete(std::string what) {
  StationError s;
  s.kind = SK::arm_readback_incomplete;
  s.text = std::move(what);
  return s;
}
StationError StationError::not_converged(std::chrono::nanoseconds timeout, ArmCoordinates target, ArmCoordinates last,
                                         std::vector<AxisMiss> misses, uint32_t readbacks, uint32_t failed) {
  StationError s;
  s.kind = SK::arm_not_converged;
  s.duration = timeout;
  s.target = target;
  s.last = last;
  s.misses = std::move(misses);
  s.readbacks = readbacks;
  s.failed_readbacks = failed;
  return s;
}
StationError StationError::readback_failed(uint32_t readbacks, std::chrono::nanoseconds time, StationError last) {
  StationError s;
  s.kind = SK::arm_readback_failed;
  s.readbacks = readbacks;
  s.duration = time;
  s.inner = std::make_shared<const StationError>(std::move(last));
  return s;
}
StationError StationError::busy(std::string action, std::string description, ArmOwnerKind owner) {
  StationError s;
  s.kind = SK::arm_busy;
  s.action = std::move(action);
  s.text = std::move(description);
  s.owner = owner;
  return s;
}
StationError StationError::not_at_park(ParkConfirmation c, std::string action) {
  StationError s;
  s.kind = SK::arm_not_at_park;
  s.confirmation = std::move(c);
  s.action = std::move(action);
  return s;
}
StationError StationError::invalid_speed() {
  StationError s;
  s.kind = SK::arm_invalid_speed;
  return s;
}
StationError StationError::torque_partial(std::string action, std::vector<uint8_t> written, uint8_t failed,
                                          StationError failure) {
  StationError s;
  s.kind = SK::arm_torque_partial;
  s.action = std::move(action);
  s.written = std::move(written);
  s.failed_id = failed;
  s.inner = std::make_shared<const StationError>(std::move(failure));
  return s;
}
StationError StationError::internal(std::string text) {
  StationError s;
  s.kind = SK::station_internal;
  s.text = std::move(text);
  return s;
}

const char* station_error_code(StationError::Kind k) {
  switch (k) {
    case SK::station_config:
      return "station_config";
    case SK::arm_io:
      return "arm_io";
    case SK::arm_worker_unavailable:
      return "arm_worker_unavailable";
    case SK::arm_worker_spawn_failed:
      return "arm_worker_spawn_failed";
    case SK::arm_readback_incomplete:
      return "arm_readback_incomplete";
    case SK::arm_not_converged:
      return "arm_not_converged";
    case SK::arm_readback_failed:
      return "arm_readback_failed";
    case SK::arm_busy:
      return "arm_busy";
    case SK::arm_not_at_park:
      return "arm_not_at_park";
    case SK::arm_invalid_speed:
      return "arm_invalid_speed";
    case SK::arm_torque_partial:
      return "arm_torque_partial";
    case SK::station_internal:
      return "station_internal";
  }
  return "station_internal";
}

static const char* const kJointNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

std::string describe_station_error(const StationError& e) {
  switch (e.kind) {
    case SK::station_config:
      return e.config ? describe_config_error(*e.config) : std::string();
    case SK::arm_io:
      return fmt::format("arm serial I/O failed: {}", e.transport ? describe_transport_error(*e.transport) : "");
    case SK::arm_worker_unavailable:
      return fmt::format("the arm worker thread is unavailable, cannot {}: {}", e.action, e.text);
    case SK::arm_worker_spawn_failed:
      return fmt::format("cannot spawn the arm worker thread: {}", render_system_error(e.os));
    case SK::arm_readback_incomplete:
      return fmt::format(
          "the coordinate readback is missing {}: cannot do a per-axis judgement. Under the joint-counts "
          "convention the confirmation read requires the `0x0B` reply to carry 6 servo positions (payload ≥ 24 "
          "bytes); please check the firmware version and baud rate, and do not judge \"confirmed\" when something "
          "is missing",
          e.text);
    case SK::arm_not_converged: {
      std::string misses;
      if (e.misses.empty()) {
        misses = "every axis is within tolerance";
      } else {
        for (size_t i = 0; i < e.misses.size(); ++i) {
          const auto& m = e.misses[i];
          const char* name = (m.axis >= 1 && m.axis <= 6) ? kJointNames[m.axis - 1] : "Joint ?";
          if (i) misses += "; ";
          misses += fmt::format("{} is off by {} counts (tolerance {} counts)", name, m.distance, m.tolerance);
        }
      }
      return fmt::format(
          "the walk did not converge within {} to target {}: last read {}, {} ({} readbacks, {} of them failed)",
          format_short_duration(e.duration), render_arm_coordinates(e.target), render_arm_coordinates(e.last), misses,
          e.readbacks, e.failed_readbacks);
    }
    case SK::arm_readback_failed:
      return fmt::format("all {} readbacks failed within {}; cannot decide whether it arrived: {}", e.readbacks,
                         format_short_duration(e.duration), e.inner ? describe_station_error(*e.inner) : "");
    case SK::arm_busy:
      return fmt::format("cannot {} right now: {}", e.action, e.text);
    case SK::arm_not_at_park:
      return fmt::format(
          "the arm is not confirmed to be at the safe pose; refusing to {} (not a single servo was written, torque "
          "is unchanged): {}",
          e.action, e.confirmation ? confirm_safe_pose(*e.confirmation) : "");
    case SK::arm_invalid_speed:
      return "the joint-walk speed cannot be 0: the firmware treats 0 as **top speed**, which this station does not "
             "allow (give 1..=3400); not a single byte was sent this time";
    case SK::arm_torque_partial: {
      std::string ids;
      for (size_t i = 0; i < e.written.size(); ++i) ids += (i ? ", " : "") + std::to_string(e.written[i]);
      return fmt::format("per-servo {} did not complete for all servos: already wrote [{}], servo {} failed: {}",
                         e.action, ids, e.failed_id, e.inner ? describe_station_error(*e.inner) : "");
    }
    case SK::station_internal:
      return fmt::format("internal invariant broken: {} (no guessing, no continuing; please report this error as-is)",
                         e.text);
  }
  return "unknown station error";
}

}  // namespace orx::station