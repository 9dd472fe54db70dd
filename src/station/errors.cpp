// Texts of the station's configuration, transport and arm errors. The texts are shown to the
// operator unchanged, so each one lives here exactly once.
#include "station/errors.h"

#include "base/text.hpp"

#include <fmt/format.h>

#include <cstring>

#include "station/torque_gate.h"

namespace orx::station {

// Any value other than MoveMode::sync is shown as "exact".
const char* move_mode_text(MoveMode m) { return m == MoveMode::sync ? "sync" : "exact"; }

// A negative duration counts as zero. The largest unit with a whole part of at least 1 is chosen,
// and the remainder becomes a fraction with its trailing zeros dropped. Examples: 1'500'000 ns
// gives "1.5ms", 2'000'000'000 gives "2s", and 999 gives "999ns".
std::string format_short_duration(std::chrono::nanoseconds d) {
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  auto render = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The remainder is zero-padded to the unit's digit count before the zeros are trimmed, so
      // leading zeros survive. For example, 1'005'000 ns has remainder 5000, which pads to
      // "005000", trims to "005" and gives "1.005ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return render(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return render(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  // "µs" is a two-byte UTF-8 sequence, so the returned string's size is one more than its visible
  // length.
  if (ns >= 1'000) return render(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

// The message text is copied into the SystemError when it is built, not looked up when it is
// rendered.
SystemError system_error_from_errno(int err) { return SystemError{err, std::strerror(err)}; }

std::string render_system_error(const SystemError& e) {
  return fmt::format("{} (os error {})", e.message, e.code);
}

std::string quote_escaped(const std::string& s) { return base::debug_quoted(s); }

// ---------------------------------------------------------------------------------------------

using K = ConfigError::Kind;

// Each factory stores its arguments as strings in the order given. describe_config_error reads
// them back by position, so the order here must match the a(i) indexes of the kind's case there.
ConfigError ConfigError::read_failed(const std::string& p, const std::string& e) { return {K::ReadFailed, {p, e}}; }
ConfigError ConfigError::write_failed(const std::string& p, const std::string& e) { return {K::WriteFailed, {p, e}}; }
ConfigError ConfigError::invalid_toml(const std::string& p, const std::string& e) { return {K::InvalidToml, {p, e}}; }
ConfigError ConfigError::missing_robot_key(const std::string& k) { return {K::MissingRobotKey, {k}}; }
ConfigError ConfigError::missing_park_counts() { return {K::MissingParkCounts, {}}; }
// The group's index is kept as its decimal text.
ConfigError ConfigError::group_without_name(size_t i) { return {K::GroupWithoutName, {std::to_string(i)}}; }
ConfigError ConfigError::pose_without_counts(const std::string& m, const std::string& p) {
  return {K::PoseWithoutCounts, {m, p}};
}
ConfigError ConfigError::pose_exists(const std::string& m, const std::string& p) { return {K::PoseExists, {m, p}}; }
// The pose comes first here, and the LastPose message reads a(0) as the pose and a(1) as the
// group.
ConfigError ConfigError::last_pose(const std::string& p, const std::string& m) { return {K::LastPose, {p, m}}; }
ConfigError ConfigError::empty_group_copy(const std::string& m) { return {K::EmptyGroupCopy, {m}}; }
ConfigError ConfigError::movement_exists(const std::string& n) { return {K::MovementExists, {n}}; }
ConfigError ConfigError::invalid_pose_name(const std::string& n) { return {K::InvalidPoseName, {n}}; }
ConfigError ConfigError::not_six_counts(const std::string& l, const std::string& r) { return {K::NotSixCounts, {l, r}}; }
ConfigError ConfigError::movement_not_found(const std::string& m, const std::string& p) {
  return {K::MovementNotFound, {m, p}};
}
ConfigError ConfigError::invalid_robot_value(const std::string& k, const std::string& r) {
  return {K::InvalidRobotValue, {k, r}};
}
ConfigError ConfigError::missing_tolerance_band(const std::string& k) { return {K::MissingToleranceBand, {k}}; }
ConfigError ConfigError::robot_key_not_six_counts(const std::string& k, const std::string& r) {
  return {K::RobotKeyNotSixCounts, {k, r}};
}
ConfigError ConfigError::move_speed_zero() { return {K::MoveSpeedZero, {}}; }
// Unlike the other factories, this one stores the path after passing it through quote_escaped
// rather than as given.
ConfigError ConfigError::invalid_port_path(const std::string& p) { return {K::InvalidPortPath, {quote_escaped(p)}}; }
ConfigError ConfigError::move_speed_out_of_range(int64_t v) { return {K::MoveSpeedOutOfRange, {std::to_string(v)}}; }
ConfigError ConfigError::park_speed_zero() { return {K::ParkSpeedZero, {}}; }
ConfigError ConfigError::park_speed_out_of_range(int64_t v) { return {K::ParkSpeedOutOfRange, {std::to_string(v)}}; }
ConfigError ConfigError::unknown_confirm_channel(const std::string& t) { return {K::UnknownConfirmChannel, {t}}; }
ConfigError ConfigError::invalid_joint_limits(const std::string& r) { return {K::InvalidJointLimits, {r}}; }
// The four numbers are stored in the order axis, count, low, high, which fills the four
// placeholders of the ParkOutsideJointLimits message in that order.
ConfigError ConfigError::park_outside_joint_limits(int axis, int64_t count, int64_t low, int64_t high) {
  return {K::ParkOutsideJointLimits,
          {std::to_string(axis), std::to_string(count), std::to_string(low), std::to_string(high)}};
}
ConfigError ConfigError::missing_calibration() { return {K::MissingCalibration, {}}; }
// The full CellEditError is kept in cell_, next to its text, which is the only value the message
// reads.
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

// `a` uses at(), which throws std::out_of_range when a kind's values are fewer than its case
// reads. The factories above give each kind exactly as many values as its case reads.
std::string describe_config_error(const ConfigError& e) {
  const auto& v = e.values();
  auto a = [&](size_t i) -> const std::string& { return v.at(i); };
  switch (e.kind()) {
    case K::ReadFailed: return fmt::format("Failed to read config {}: {}", a(0), a(1));
    case K::WriteFailed: return fmt::format("Failed to write config {}: {}", a(0), a(1));
    case K::InvalidToml: return fmt::format("Config file {} is not valid TOML: {}", a(0), a(1));
    case K::MissingRobotKey:
      return fmt::format(
          "Config is missing [robot].{}: the new arm requires this entry, and no value will be guessed for you", a(0));
    case K::MissingParkCounts:
      return "Config is missing the new arm's safe pose [robot].park_counts: it is **6 servo counts** (0..4095, "
             "ordered as axes 1..6). The legacy arm's [robot].park holds SO-101 counts, which this station **does "
             "not reuse** (the two keys are not the same thing). Please write in the measured safe pose (for "
             "example the 6 values from `move --joint 2043 2092 1195 1250 2000 1200`) - no value will be guessed "
             "here, and a guessed safe pose would drive the real robot";
    case K::GroupWithoutName: return fmt::format("[[movements]] group {} is missing name", a(0));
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
    case K::NotSixCounts: return fmt::format("{} is not 6 joint counts: {}", a(0), a(1));
    case K::MovementNotFound: return fmt::format("movement {} not found in config file {}", a(0), a(1));
    case K::InvalidRobotValue: return fmt::format("Invalid value for [robot].{}: {}", a(0), a(1));
    case K::MissingToleranceBand:
      return fmt::format(
          "Config is missing [robot].{}: with `park_confirm_required = true` the confirmation band **must be given "
          "explicitly** (per-axis counts, ordered as axes 1..6), because it is what the hard gate \"refuse to "
          "release torque when not confirmed at park\" decides on. To use it as a report only, set "
          "`park_confirm_required` to false - then a missing band yields a provisional value that is marked in the "
          "reply",
          a(0));
    case K::RobotKeyNotSixCounts: return fmt::format("[robot].{} is not 6 joint counts: {}", a(0), a(1));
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
    case K::InvalidJointLimits: return fmt::format("Invalid [robot].joint_limits: {}", a(0));
    case K::ParkOutsideJointLimits:
      return fmt::format(
          "[robot].park_counts axis {} = {} falls outside joint_limits [{}, {}]: if park itself were clamped, "
          "\"moving to park\" would become \"moving to a silently altered position\", and it is still the basis for "
          "releasing torque => refusing startup",
          a(0), a(1), a(2), a(3));
    case K::MissingCalibration:
      return "Config is missing the [calibration] section: a calibration run needs it (pattern / spacing_mm / "
             "min_pairs / min_pitch_px / expect_baseline_mm / baseline_tolerance_mm)";
    case K::InvalidCellInput: return fmt::format("Invalid coordinate cell input: {}", a(0));
    case K::RobotSectionNotFound:
      return fmt::format("[robot] section not found in config file {}; cannot write back {}", a(0), a(1));
    case K::WritebackMovementNotFound:
      return fmt::format(
          "[[movements]] name = \"{}\" not found in config file {}; cannot write back coords.{}; reload the config "
          "on the page first (the page re-reads the file every 2 seconds)",
          a(0), a(1), a(2));
    case K::CannotRewriteCoords: return fmt::format("Cannot rewrite coords.{} in {}: {}", a(0), a(1), a(2));
  }
  // Reached only for a Kind value outside the listed enumerators, because the switch has no
  // default.
  return "unknown configuration error";
}

// ---------------------------------------------------------------------------------------------

using TK = TransportError::Kind;

// Each TransportError factory sets the kind and only the fields that its describe_transport_error
// case reads.
TransportError TransportError::io(SystemError e) {
  TransportError t;
  t.kind = TK::Io;
  t.os = std::move(e);
  return t;
}
TransportError TransportError::open(std::string port, std::string cause) {
  TransportError t;
  t.kind = TK::Open;
  t.port = std::move(port);
  t.text = std::move(cause);
  return t;
}
TransportError TransportError::closed() { return TransportError{}; }
TransportError TransportError::unsupported_baud(uint32_t baud) {
  TransportError t;
  t.kind = TK::UnsupportedBaud;
  t.baud = baud;
  return t;
}
TransportError TransportError::timed_out(std::string what, std::chrono::nanoseconds timeout) {
  TransportError t;
  t.kind = TK::TimedOut;
  t.text = std::move(what);
  t.timeout = timeout;
  return t;
}
TransportError TransportError::checksum_mismatch(uint8_t received, uint8_t computed) {
  TransportError t;
  t.kind = TK::ChecksumMismatch;
  t.received = received;
  t.computed = computed;
  return t;
}
TransportError TransportError::bad_frame(std::string text) {
  TransportError t;
  t.kind = TK::BadFrame;
  t.text = std::move(text);
  return t;
}
TransportError TransportError::payload_too_long(size_t count, size_t limit) {
  TransportError t;
  t.kind = TK::PayloadTooLong;
  t.count = count;
  t.limit = limit;
  return t;
}
TransportError TransportError::servo_id_out_of_range(unsigned id) {
  TransportError t;
  t.kind = TK::ServoIdOutOfRange;
  t.id = id;
  return t;
}
// The fields are shared with other kinds: limit holds the bytes needed and count the bytes
// received. The message reads them in that order.
TransportError TransportError::reply_too_short(std::string what, size_t needed, size_t received) {
  TransportError t;
  t.kind = TK::ReplyTooShort;
  t.text = std::move(what);
  t.limit = needed;
  t.count = received;
  return t;
}

// Example: timed_out("status reply", 2.5 ms) renders as "timed out after 2.5ms waiting for status
// reply".
std::string describe_transport_error(const TransportError& e) {
  switch (e.kind) {
    case TK::Io: return fmt::format("serial I/O error: {}", render_system_error(e.os));
    case TK::Open: return fmt::format("failed to open serial port {}: {}", e.port, e.text);
    case TK::Closed: return "transport is closed";
    case TK::UnsupportedBaud: return fmt::format("unsupported baud rate {}; Trovik uses 1_000_000", e.baud);
    case TK::TimedOut: return fmt::format("timed out after {} waiting for {}", format_short_duration(e.timeout), e.text);
    case TK::ChecksumMismatch:
      // Both bytes are printed as two uppercase hex digits, so a received 0x7 shows as "0x07".
      return fmt::format("checksum mismatch: got 0x{:02X}, expected 0x{:02X}", e.received, e.computed);
    case TK::BadFrame: return fmt::format("bad frame: {}", e.text);
    case TK::PayloadTooLong:
      return fmt::format("payload too long: {} bytes exceeds the {}-byte limit of the u8 length field", e.count,
                         e.limit);
    case TK::ServoIdOutOfRange: return fmt::format("servo id {} is out of range 1..=6", e.id);
    case TK::ReplyTooShort: return fmt::format("{} reply too short: need {} bytes, got {}", e.text, e.limit, e.count);
  }
  return "unknown transport error";
}

std::string render_arm_coordinates(const ArmCoordinates& c) {
  return fmt::format("x={} y={} z={} pitch={} roll={} claw={}", c.x, c.y, c.z, c.pitch, c.roll, c.claw);
}

// ---------------------------------------------------------------------------------------------

using SK = StationError::Kind;

// Each StationError factory sets the kind and only the members that its describe_station_error
// case reads. The rest stay default-constructed.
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
// The last failure is wrapped in a shared_ptr to const, because a type cannot hold a value of its
// own type. Copies of the outer error share that inner one.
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

// The codes are spelled the same as the enumerators. A value outside them maps to
// "station_internal" rather than to nothing.
const char* station_error_code(StationError::Kind k) {
  switch (k) {
    case SK::station_config: return "station_config";
    case SK::arm_io: return "arm_io";
    case SK::arm_worker_unavailable: return "arm_worker_unavailable";
    case SK::arm_worker_spawn_failed: return "arm_worker_spawn_failed";
    case SK::arm_readback_incomplete: return "arm_readback_incomplete";
    case SK::arm_not_converged: return "arm_not_converged";
    case SK::arm_readback_failed: return "arm_readback_failed";
    case SK::arm_busy: return "arm_busy";
    case SK::arm_not_at_park: return "arm_not_at_park";
    case SK::arm_invalid_speed: return "arm_invalid_speed";
    case SK::arm_torque_partial: return "arm_torque_partial";
    case SK::station_internal: return "station_internal";
  }
  return "station_internal";
}

// Index 0 holds axis 1, so an axis number maps to entry axis - 1.
static const char* const kJointNames[6] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};

// The optional config, transport and confirmation members, and the inner pointer, are checked
// before use. A missing one leaves its part of the text empty.
std::string describe_station_error(const StationError& e) {
  switch (e.kind) {
    case SK::station_config: return e.config ? describe_config_error(*e.config) : std::string();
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
      // A not-converged error with no recorded misses still renders, stating that every axis is
      // within tolerance.
      if (e.misses.empty()) {
        misses = "every axis is within tolerance";
      } else {
        for (size_t i = 0; i < e.misses.size(); ++i) {
          const auto& m = e.misses[i];
          // An axis outside 1..6 is shown as "Joint ?" rather than being used to index the names
          // table.
          const char* name = (m.axis >= 1 && m.axis <= 6) ? kJointNames[m.axis - 1] : "Joint ?";
          if (i) misses += "; ";
          // Example: axis 2 with distance 15 and tolerance 8 gives "Joint 2 is off by 15 counts
          // (tolerance 8 counts)", and the misses are separated by "; ".
          misses += fmt::format("{} is off by {} counts (tolerance {} counts)", name, m.distance, m.tolerance);
        }
      }
      return fmt::format("the walk did not converge within {} to target {}: last read {}, {} ({} readbacks, {} of them failed)",
                         format_short_duration(e.duration), render_arm_coordinates(e.target),
                         render_arm_coordinates(e.last), misses, e.readbacks, e.failed_readbacks);
    }
    case SK::arm_readback_failed:
      // The inner error is described by calling this same function, so a nested error's whole text
      // follows the colon.
      return fmt::format("all {} readbacks failed within {}; cannot decide whether it arrived: {}", e.readbacks,
                         format_short_duration(e.duration), e.inner ? describe_station_error(*e.inner) : "");
    case SK::arm_busy: return fmt::format("cannot {} right now: {}", e.action, e.text);
    case SK::arm_not_at_park:
      // The text after the colon comes from confirm_safe_pose, applied to the stored confirmation.
      return fmt::format(
          "the arm is not confirmed to be at the safe pose; refusing to {} (not a single servo was written, torque "
          "is unchanged): {}",
          e.action, e.confirmation ? confirm_safe_pose(*e.confirmation) : "");
    case SK::arm_invalid_speed:
      return "the joint-walk speed cannot be 0: the firmware treats 0 as **top speed**, which this station does not "
             "allow (give 1..=3400); not a single byte was sent this time";
    case SK::arm_torque_partial: {
      std::string ids;
      // std::to_string promotes each uint8_t id, so it prints as a number. For example, written
      // {1, 2, 3} gives "1, 2, 3".
      for (size_t i = 0; i < e.written.size(); ++i) ids += (i ? ", " : "") + std::to_string(e.written[i]);
      return fmt::format("per-servo {} did not complete for all servos: already wrote [{}], servo {} failed: {}",
                         e.action, ids, e.failed_id, e.inner ? describe_station_error(*e.inner) : "");
    }
    case SK::station_internal:
      return fmt::format(
          "internal invariant broken: {} (no guessing, no continuing; please report this error as-is)", e.text);
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "unknown station error";
}

}  // namespace orx::station
