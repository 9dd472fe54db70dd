// Station error values, their codes and their operator-facing texts.
#include "station/errors/station_error.h"

#include <fmt/format.h>

#include "station/errors/duration_text.h"

namespace orx::station {

using SE = StationError;

// Each factory builds one alternative and returns it as a StationError, so callers never name the
// alternative types.
SE SE::from_config(ConfigError e) {
  return Config{std::move(e)};
}
SE SE::arm_io(TransportError e) {
  return ArmIo{std::move(e)};
}
SE SE::worker_unavailable(std::string action, std::string reason) {
  return WorkerUnavailable{std::move(action), std::move(reason)};
}
SE SE::worker_spawn_failed(SystemError e) {
  return WorkerSpawnFailed{std::move(e)};
}
SE SE::readback_incomplete(std::string what) {
  return ReadbackIncomplete{std::move(what)};
}
SE SE::not_converged(std::chrono::nanoseconds timeout, ArmCoordinates target, ArmCoordinates last,
                     std::vector<AxisMiss> misses, uint32_t readbacks, uint32_t failed) {
  return NotConverged{timeout, target, last, std::move(misses), readbacks, failed};
}
// The earlier error is held through a shared_ptr to const, because a StationError alternative
// cannot hold a StationError by value. The same holds for torque_partial.
SE SE::readback_failed(uint32_t readbacks, std::chrono::nanoseconds time, StationError last) {
  return ReadbackFailed{readbacks, time, std::make_shared<const StationError>(std::move(last))};
}
SE SE::busy(std::string action, std::string description, ArmOwnerKind owner) {
  return Busy{std::move(action), std::move(description), owner};
}
SE SE::not_at_park(ParkConfirmation c, std::string action) {
  return NotAtPark{std::move(c), std::move(action)};
}
SE SE::park_unconfirmed(std::string why) {
  return ParkUnconfirmed{std::move(why)};
}
SE SE::invalid_speed() {
  return InvalidSpeed{};
}
SE SE::torque_partial(std::string action, std::vector<uint8_t> written, uint8_t failed, StationError failure) {
  return TorquePartial{std::move(action), std::move(written), failed,
                       std::make_shared<const StationError>(std::move(failure))};
}
SE SE::internal(std::string text) {
  return Internal{std::move(text)};
}

namespace {

// clang-format off
const char* code(const SE::Config&) { return "station_config"; }
// These strings are the codes that replies carry (via from_station_error), so changing one changes
// what the front end receives.
const char* code(const SE::ArmIo&) { return "arm_io"; }
const char* code(const SE::WorkerUnavailable&) { return "arm_worker_unavailable"; }
const char* code(const SE::WorkerSpawnFailed&) { return "arm_worker_spawn_failed"; }
const char* code(const SE::ReadbackIncomplete&) { return "arm_readback_incomplete"; }
const char* code(const SE::NotConverged&) { return "arm_not_converged"; }
const char* code(const SE::ReadbackFailed&) { return "arm_readback_failed"; }
const char* code(const SE::Busy&) { return "arm_busy"; }
const char* code(const SE::NotAtPark&) { return "arm_not_at_park"; }
const char* code(const SE::ParkUnconfirmed&) { return "arm_park_unconfirmed"; }
const char* code(const SE::InvalidSpeed&) { return "arm_invalid_speed"; }
const char* code(const SE::TorquePartial&) { return "arm_torque_partial"; }
const char* code(const SE::Internal&) { return "station_internal"; }
// clang-format on

const char* const kJointNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

// Config errors are shown with their own text and no prefix.
std::string text(const SE::Config& e) {
  return describe_config_error(e.error);
}
std::string text(const SE::ArmIo& e) {
  return fmt::format("arm serial I/O failed: {}", describe_transport_error(e.error));
}
std::string text(const SE::WorkerUnavailable& e) {
  return fmt::format("the arm worker thread is unavailable, cannot {}: {}", e.action, e.reason);
}
std::string text(const SE::WorkerSpawnFailed& e) {
  return fmt::format("cannot spawn the arm worker thread: {}", render_system_error(e.os));
}
std::string text(const SE::ReadbackIncomplete& e) {
  return fmt::format(
      "the coordinate readback is missing {}: cannot do a per-axis judgement. Under the joint-counts "
      "convention the confirmation read requires the `0x0B` reply to carry 6 servo positions (payload ≥ 24 "
      "bytes); please check the firmware version and baud rate, and do not judge \"confirmed\" when something "
      "is missing",
      e.what);
}
// Each miss names its joint for axes 1..6 and "Joint ?" for any other axis number; misses are
// joined by "; ". For example, axis 2 at distance 15 with tolerance 10 gives "Joint 2 is off by 15
// counts (tolerance 10 counts)". An empty list prints "every axis is within tolerance".
std::string text(const SE::NotConverged& e) {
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
      format_short_duration(e.timeout), render_arm_coordinates(e.target), render_arm_coordinates(e.last), misses,
      e.readbacks, e.failed_readbacks);
}
// If the last error is absent, the text ends with an empty cause after the colon.
std::string text(const SE::ReadbackFailed& e) {
  return fmt::format("all {} readbacks failed within {}; cannot decide whether it arrived: {}", e.readbacks,
                     format_short_duration(e.time), e.last ? describe_station_error(*e.last) : "");
}
std::string text(const SE::Busy& e) {
  return fmt::format("cannot {} right now: {}", e.action, e.description);
}
// The park confirmation is rendered by confirm_safe_pose. The text states that no servo was
// written.
std::string text(const SE::NotAtPark& e) {
  return fmt::format(
      "the arm is not confirmed to be at the safe pose; refusing to {} (not a single servo was written, torque "
      "is unchanged): {}",
      e.action, confirm_safe_pose(e.confirmation));
}
std::string text(const SE::ParkUnconfirmed& e) {
  return fmt::format("the arm was sent back to the safe pose but did not confirm that it got there: {}", e.why);
}
std::string text(const SE::InvalidSpeed&) {
  return "the joint-walk speed cannot be 0: the firmware treats 0 as top speed, which this station does not "
         "allow (give 1..=3400); not a single byte was sent this time";
}
// The ids are printed as numbers, comma-separated in the order they were written. For example,
// written {1, 2, 3} with failed id 4 gives "already wrote [1, 2, 3], servo 4 failed". The failure
// suffix is empty when no failure is held.
std::string text(const SE::TorquePartial& e) {
  std::string ids;
  for (size_t i = 0; i < e.written.size(); ++i) ids += (i ? ", " : "") + std::to_string(e.written[i]);
  return fmt::format("per-servo {} did not complete for all servos: already wrote [{}], servo {} failed: {}", e.action,
                     ids, e.failed_id, e.failure ? describe_station_error(*e.failure) : "");
}
std::string text(const SE::Internal& e) {
  return fmt::format("internal invariant broken: {} (no guessing, no continuing; please report this error as-is)",
                     e.text);
}

}  // namespace

// Both visits dispatch on the held alternative, so each kind added to StationError needs a code
// overload and a text overload above.
const char* station_error_code(const StationError& e) {
  return std::visit([](const auto& kind) { return code(kind); }, e.v);
}

std::string describe_station_error(const StationError& e) {
  return std::visit([](const auto& kind) { return text(kind); }, e.v);
}

}  // namespace orx::station
