// Arm instructions over the serial link. Motion is open loop: nothing reports arrival, so a move
// waits its estimated travel time plus the settle time, bounded by the move time-out.
#include "station/arm/arm_instructions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "station/arm/torque_gate.h"

namespace orx::station {

void StationClock::sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

const char* const kOpenLoopMoveNote =
    "Joint motion is open-loop: counts were sent in the mode above and we waited for \"estimated travel + settle\"; "
    "this path has no position readback (the move commands go straight to the servos, past the arm "
    "controller's position cache), so confirmed=false only means \"no evidence of arrival\"; it does not mean this "
    "move failed";

const char* const kConfirmedMoveNote =
    "Joint motion is open-loop: counts were sent in the mode above and we waited for \"estimated travel + settle\"; "
    "the six servo positions read back after the move lie within the tolerance band of the counts sent, so "
    "confirmed=true: the arm stands where it was sent";

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

int16_t get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int16_t>(uint16_t(b[at]) | (uint16_t(b[at + 1]) << 8));
}

}  // namespace

Result<ArmReadback, StationError> read_arm_positions(SerialTransport& t) {
  auto reply = arm_transaction(t, kInstrReadPositions, {}, true, true, {0x5A, 0xFF}, t.position_read_timeout);
  if (!reply) return fail(StationError::arm_io(reply.error()));
  if (!reply->has_value())
    return fail(StationError::arm_io(TransportError::bad_frame(
        fmt::format("request 0x{:02X} completed without a reply frame", kInstrReadPositions))));
  const auto& params = (*reply)->params;
  if (params.size() < 6)
    return fail(StationError::arm_io(TransportError::reply_too_short("coordinates", 6, params.size())));
  if (params.size() < 24)
    return fail(StationError::readback_incomplete(
        "servo_positions (0x0B returned only 12 bytes of coordinates, no 6 servo positions)"));
  ArmReadback rb;
  for (size_t i = 0; i < 6; ++i) rb.positions[i] = get16(params, 12 + 2 * i);
  return rb;
}

std::vector<uint8_t> sync_move_params(const Counts6& sent, uint16_t speed) {
  std::vector<uint8_t> p;
  p.reserve(14);
  for (int axis = 1; axis <= 6; ++axis) {
    const int v = sent[axis - 1];
    uint16_t wire;
    if (axis == 2) {
      wire = static_cast<uint16_t>(std::min(4096 - v, 32767));
    } else if (axis == 6) {
      wire = static_cast<uint16_t>(((int64_t(v) + 259311) >> 2) + 2048);
    } else {
      wire = static_cast<uint16_t>(v);
    }
    put16(p, wire);
  }
  put16(p, std::min<uint16_t>(speed, 32767));
  return p;
}

int reachable_sync_claw(int v) {
  int m = (v + 5359) & ~3;  // down to a multiple of 4 (v + 5359 is positive for every count)
  if (v + 5359 < 0) m = -((-(v + 5359) + 3) & ~3);
  if (m < 6555) m = 6554;
  if (m > 8192) m = 8192;
  return m - 5359;
}

uint32_t estimate_travel_ms(MoveMode mode, uint32_t g, uint16_t speed, uint16_t time_ms, uint32_t cap) {
  if (cap < 300) return cap;
  if ((mode == MoveMode::sync && speed == 0) || (mode == MoveMode::exact && time_ms == 0)) return cap;
  uint64_t d;
  if (mode == MoveMode::sync) {
    const uint64_t num = uint64_t(g) * 3000;
    const uint64_t den = 2 * uint64_t(speed);
    d = (num + den - 1) / den;
  } else {
    const uint64_t num = 3 * uint64_t(time_ms) * g;
    d = (num + 40000 - 1) / 40000;
  }
  if (d < 300) return 300;
  return static_cast<uint32_t>(std::min<uint64_t>(d, cap));
}

namespace {

// The report of a move before it is sent: every target clamped into its joint's limits.
JointMoveReport clamped_report(const JointMoveRequest& req) {
  JointMoveReport r;
  r.label = req.label;
  r.mode = req.mode;
  r.requested = req.targets;
  for (int i = 0; i < 6; ++i) {
    const JointLimit& l = req.limits[i];
    const int16_t sent = std::clamp(req.targets[i], l.low, std::max(l.low, l.high));
    r.sent[i] = sent;
    if (sent != req.targets[i]) r.clamped_axes.push_back(i + 1);
  }
  return r;
}

// Where the arm stands before the move (the cached reading, else a fresh one) and why it is unknown.
struct Before {
  std::optional<ArmReadback> positions;
  std::optional<std::string> read_failure;
};

Before read_before_move(SerialTransport& t, const std::optional<ArmReadback>& cached) {
  Before out{cached, std::nullopt};
  if (out.positions) return out;
  auto read = read_arm_positions(t);
  if (read)
    out.positions = *read;
  else
    out.read_failure = describe_station_error(read.error());
  return out;
}

// The travel time from the largest joint distance, or the whole time-out when the start is unknown. A
// joint is taken as far from its target as the reading says or as where the last move sent it,
// whichever is farther: a position cache that stopped refreshing can read close to the new target
// while the joint still has the whole way to go.
uint32_t estimated_travel(const JointMoveRequest& req, const JointMoveReport& r,
                          const std::optional<ArmReadback>& current, const std::optional<Counts6>& last_sent,
                          uint32_t cap) {
  if (!current) return cap;
  uint32_t g = 0;
  for (int i = 0; i < 6; ++i) {
    uint32_t d = static_cast<uint32_t>(std::abs(int(r.sent[i]) - int(current->positions[i])));
    if (last_sent) d = std::max(d, static_cast<uint32_t>(std::abs(int(r.sent[i]) - int((*last_sent)[i]))));
    g = std::max(g, std::min<uint32_t>(d, 32767));
  }
  return estimate_travel_ms(req.mode, g, req.speed, req.time_ms, cap);
}

// One synchronous move of all joints, or one exact move per servo.
Status<StationError> send_move_frames(SerialTransport& t, const JointMoveRequest& req, JointMoveReport& r) {
  if (req.mode == MoveMode::sync) {
    if (reachable_sync_claw(r.sent[5]) != r.sent[5]) r.unreachable_axes.push_back(6);
    auto sent = arm_transaction(t, kInstrSyncMove, sync_move_params(r.sent, req.speed), false, false, {}, std::nullopt);
    if (!sent) return fail(StationError::arm_io(sent.error()));
    return Done{};
  }
  for (uint8_t id = 1; id <= 6; ++id) {
    std::vector<uint8_t> p{id};
    put16(p, static_cast<uint16_t>(r.sent[id - 1]));
    put16(p, req.time_ms);
    auto sent = arm_transaction(t, kInstrExactMove, p, false, false, {}, std::nullopt);
    if (!sent) return fail(StationError::arm_io(sent.error()));
  }
  return Done{};
}

bool within_band(const Counts6& read, const Counts6& target, const Counts6& band) {
  for (int i = 0; i < 6; ++i)
    if (std::abs(int(read[i]) - int(target[i])) > band[i]) return false;
  return true;
}

// Whether the reading before the move was on its own target: the verdict kept for that very reading
// when it is the last one remembered (an unchanged reading keeps the verdict it first had), else its
// distance to where the move before sent the joints.
bool reading_was_on_own_target(const ArmReadback& before, const std::optional<Counts6>& previous_sent,
                               const ArmMoveMemory& memory, const Counts6& band) {
  if (memory.last_reading && memory.last_reading->positions == before) return memory.last_reading->on_own_target;
  if (previous_sent) return within_band(before.positions, *previous_sent, band);
  return true;
}

// The reading after the move against the tolerance band. A reading that did not change with the move
// tells nothing about it only when the reading before was where the move before had sent the joints (a
// cache that stopped refreshing there); when that reading was already off its own target, a joint stays
// put, and the move is doubted like any other that reads off target.
void check_arrival(SerialTransport& t, const JointMoveRequest& req, const std::optional<ArmReadback>& current,
                   const std::optional<Counts6>& previous_sent, ArmMoveMemory& memory, JointMoveReport& r) {
  auto after = read_arm_positions(t);
  if (!after) {
    if (!r.unconfirmed)
      r.unconfirmed = fmt::format("the arm did not answer the position read after the move ({})",
                                  describe_station_error(after.error()));
    return;
  }
  const Counts6& band = *req.arrival_tolerance;
  std::string off;
  for (int i = 0; i < 6; ++i) {
    const int diff = std::abs(int(after->positions[i]) - int(r.sent[i]));
    if (diff > band[i])
      off += fmt::format("{}axis {} at {}, sent {}", off.empty() ? "" : "; ", i + 1, after->positions[i], r.sent[i]);
  }
  const bool unchanged = current && *current == *after;
  const bool before_on_target = unchanged && reading_was_on_own_target(*current, previous_sent, memory, band);
  memory.last_reading = ArmMoveMemory::Reading{*after, off.empty() || before_on_target};
  if (off.empty() || r.unconfirmed) return;
  if (unchanged && before_on_target) {
    r.cache_not_refreshed = true;
    r.unconfirmed = fmt::format(
        "arrival could not be confirmed: the controller's position cache did not refresh "
        "(cache_not_refreshed): it reads {} after the move as before it, so it says nothing about where the "
        "joints went",
        render_counts_readback(after->positions));
  } else if (unchanged) {
    r.off_target = true;
    r.unconfirmed = fmt::format(
        "after the move the arm reads off its targets beyond the tolerance band: {} (it reads {} as before the "
        "move, and that reading was already off the target of the move before: a joint stays put, this is not a "
        "position cache that did not refresh)",
        off, render_counts_readback(after->positions));
  } else {
    r.off_target = true;
    r.unconfirmed = fmt::format("after the move the arm reads off its targets beyond the tolerance band: {}", off);
  }
}

}  // namespace

Result<JointMoveReport, StationError> send_joint_move(SerialTransport& t, StationClock& clock,
                                                      const JointMoveRequest& req,
                                                      const std::optional<ArmReadback>& cached) {
  ArmMoveMemory nothing_before;
  return send_joint_move(t, clock, req, cached, nothing_before);
}

Result<JointMoveReport, StationError> send_joint_move(SerialTransport& t, StationClock& clock,
                                                      const JointMoveRequest& req,
                                                      const std::optional<ArmReadback>& cached, ArmMoveMemory& memory) {
  JointMoveReport r = clamped_report(req);
  const double cap_ms_f = std::floor(std::max(0.0, req.timeout.count()) * 1000.0);
  const uint32_t cap = cap_ms_f >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                                : static_cast<uint32_t>(cap_ms_f);
  const Before before = read_before_move(t, cached);
  const std::optional<Counts6> previous_sent = memory.last_sent;
  r.estimated_ms = estimated_travel(req, r, before.positions, previous_sent, cap);
  if (auto sent = send_move_frames(t, req, r); !sent) {
    memory.forget();  // some servos may have taken their frames, others not
    return fail(std::move(sent.error()));
  }
  memory.last_sent = r.sent;

  const double settle_ms = std::max(0.0, req.settle.count()) * 1000.0;
  const double wait_ms = std::min(double(r.estimated_ms) + settle_ms, cap_ms_f);
  clock.sleep(std::chrono::milliseconds(static_cast<int64_t>(std::llround(wait_ms))));
  r.confirmed = false;
  r.note = kOpenLoopMoveNote;
  if (before.read_failure)
    r.unconfirmed = fmt::format(
        "the arm did not answer the position read before the move ({}), so the travel time was unknown and the "
        "whole move time-out of {} ms was waited",
        *before.read_failure, r.estimated_ms);
  if (req.arrival_tolerance) {
    check_arrival(t, req, before.positions, previous_sent, memory, r);
    // Read back within the band: this move, unlike an unchecked one, has evidence of its arrival.
    if (!r.unconfirmed) {
      r.confirmed = true;
      r.note = kConfirmedMoveNote;
    }
  }
  return r;
}

std::chrono::milliseconds longest_joint_move(std::chrono::duration<double> timeout, const SerialTransport& transport) {
  constexpr std::chrono::milliseconds kLongest{3'600'000};
  // Two position reads (a request and its reply), then six exact frames or one sync frame; five seconds
  // more for a loaded machine.
  const std::chrono::milliseconds exchanges = 2 * (transport.write_timeout + transport.position_read_timeout) +
                                              6 * transport.write_timeout + std::chrono::milliseconds(5'000);
  const double wait_ms = std::ceil(std::max(0.0, timeout.count()) * 1000.0);
  if (!(wait_ms < double((kLongest - exchanges).count()))) return kLongest;
  return std::chrono::milliseconds(static_cast<int64_t>(wait_ms)) + exchanges;
}

Result<std::vector<uint8_t>, StationError> write_torque_all(SerialTransport& t, uint8_t value, bool lock_action) {
  std::vector<uint8_t> written;
  for (uint8_t id = 1; id <= 6; ++id) {
    auto w = write_arm_frame(t, id, kInstrWrite, {kTorqueRegister, value});
    if (!w)
      return fail(StationError::torque_partial(lock_action ? "lock torque" : "release torque", written, id,
                                               StationError::arm_io(w.error())));
    written.push_back(id);
  }
  return written;
}

std::vector<std::string> render_move_report(const JointMoveReport& r) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("  estimated movement {} ms (settle follows)", r.estimated_ms));
  if (r.unconfirmed) lines.push_back(fmt::format("  move NOT confirmed: {}", *r.unconfirmed));
  if (!r.clamped_axes.empty()) {
    std::string parts;
    for (size_t i = 0; i < r.clamped_axes.size(); ++i) {
      const int a = r.clamped_axes[i];
      if (i) parts += ", ";
      parts += fmt::format("axis {}: {} -> {}", a, r.requested[a - 1], r.sent[a - 1]);
    }
    lines.push_back(fmt::format(
        "  limit clamp (requested values exceed joint_limits; sent only after clamping to the limit table): {}",
        parts));
  }
  if (!r.unreachable_axes.empty()) {
    lines.push_back(fmt::format(
        "  sync quantization unreachable (1-based axis numbers [{}]): the gripper can only land on discrete points, "
        "so the actual position differs from the sent value by a few counts",
        fmt::join(r.unreachable_axes, ", ")));
  }
  return lines;
}

}  // namespace orx::station