// Pure parts of the arm protocol and its texts: frames, the reply state machine, sync encodings,
// travel-time estimates, move reports, error texts and the pose plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "station/arm/arm_instructions.h"
#include "station/errors/errors.h"
#include "station/config/pose_plan.h"
#include "station/arm/serial_transport.h"
#include "station/arm/torque_gate.h"
#include "station/station_test_util.h"

namespace orx::station {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case gives the exact bytes expected: two 0xFF headers, the id, a length equal to the
// parameter count plus two, the instruction, the parameters, and a checksum that is the inverted
// low byte of the sum from the id onward. For the position read, 0xFF+0x02+0x0B = 0x10C, whose low
// byte 0x0C inverts to 0xF3.
TEST(ArmFrames, ByteExactRequests) {
  struct Case {
    const char* what;
    uint8_t id, instr;
    Bytes params;
    Bytes frame;
  };
  // Five axes at 2048 and the claw at 2045 with speed 300 give 14 parameter bytes, so the length
  // byte is 0x10. Values go low byte first: 2048 is 0x00 0x08, the claw goes out as 0x073B (1851)
  // and the speed as 0x012C.
  Bytes sync_params = sync_move_params({2048, 2048, 2048, 2048, 2048, 2045}, 300);
  const Case cases[] = {
      {"position read", 0xFF, 0x0B, {}, {0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}},
      {"torque lock servo 1", 0x01, 0x03, {0x28, 0x01}, {0xFF, 0xFF, 0x01, 0x04, 0x03, 0x28, 0x01, 0xCE}},
      {"sync move", 0xFF, 0x45, sync_params, {0xFF, 0xFF, 0xFF, 0x10, 0x45, 0x00, 0x08, 0x00, 0x08, 0x00,
                                              0x08, 0x00, 0x08, 0x00, 0x08, 0x3B, 0x07, 0x2C, 0x01, 0x14}},
      {"exact move servo 1",
       0xFF,
       0x33,
       {0x01, 0x00, 0x08, 0x42, 0x00},
       {0xFF, 0xFF, 0xFF, 0x07, 0x33, 0x01, 0x00, 0x08, 0x42, 0x00, 0x7B}},
  };
  for (const Case& c : cases) {
    auto f = build_arm_frame(c.id, c.instr, c.params);
    ASSERT_TRUE(f.ok()) << c.what;
    EXPECT_EQ(*f, c.frame) << c.what;
  }
}

// 253 parameters make a length of 255, the largest a u8 holds; 254 would need 256, so building
// fails with a transport error instead of wrapping the length.
TEST(ArmFrames, ParameterLimit) {
  auto max = build_arm_frame(0xFF, 0x45, Bytes(253, 0));
  ASSERT_TRUE(max.ok());
  EXPECT_EQ((*max)[3], 255);
  auto over = build_arm_frame(0xFF, 0x45, Bytes(254, 0));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(describe_transport_error(over.error()),
            "payload too long: 254 bytes exceeds the 253-byte limit of the u8 length field");
}

// The parser takes one byte per feed and returns a frame only on its last byte. A lone 0xFF
// followed by another byte resets the search, a third 0xFF is taken as the id, and a length below
// 2 abandons the frame so that the next header is found.
TEST(ReplyParser, StateMachine) {
  struct Case {
    const char* what;
    Bytes bytes;
    size_t frames;
    uint8_t first_id;
    size_t first_params;
  };
  // In the plain frame the length 3 leaves one parameter (0x07), and its checksum 0x00 is wrong,
  // yet the frame is still returned: the parser leaves checksum checking to its caller.
  const Case cases[] = {
      {"plain frame", {0xFF, 0xFF, 0x5A, 0x03, 0x0B, 0x07, 0x00}, 1, 0x5A, 1},
      {"noise first", {0x00, 0xFF, 0x13, 0xFF, 0xFF, 0x5A, 0x02, 0x0B, 0x98}, 1, 0x5A, 0},
      {"three FF make the third the id", {0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}, 1, 0xFF, 0},
      {"length below 2 is not a frame", {0xFF, 0xFF, 0x01, 0x01, 0xFF, 0xFF, 0x01, 0x02, 0x0B, 0x00}, 1, 0x01, 0},
      {"length 2 has no parameters", {0xFF, 0xFF, 0x07, 0x02, 0x45, 0x00}, 1, 0x07, 0},
  };
  for (const Case& c : cases) {
    ReplyParser p;
    std::vector<ArmReplyFrame> got;
    for (uint8_t b : c.bytes) {
      if (auto f = p.feed(b)) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), c.frames) << c.what;
    EXPECT_EQ(got[0].id, c.first_id) << c.what;
    EXPECT_EQ(got[0].params.size(), c.first_params) << c.what;
  }
  // A frame with a bad checksum is delivered with both the received and the computed value, so the
  // caller can compare them. Here 0x5A+0x02+0x0B inverts to 0x98, not the 0x00 that was sent.
  ReplyParser p;
  std::optional<ArmReplyFrame> f;
  for (uint8_t b : Bytes{0xFF, 0xFF, 0x5A, 0x02, 0x0B, 0x00}) f = p.feed(b);
  ASSERT_TRUE(f);
  EXPECT_NE(f->checksum, f->computed);
}

TEST(SyncEncoding, AxisTwoAndClaw) {
  // Reads axis n as the little-endian pair at bytes 2(n-1) and 2(n-1)+1; axis 7 is the speed field
  // that follows the six joints.
  auto wire = [](const Bytes& p, int axis) { return int(p[(axis - 1) * 2]) | (int(p[(axis - 1) * 2 + 1]) << 8); };
  // Axis 2 is mirrored on the wire: 0 goes out as 4096 and 4095 as 1, which leaves 2048 at 2048,
  // as in the sync frame above.
  EXPECT_EQ(wire(sync_move_params({0, 0, 0, 0, 0, 2045}, 300), 2), 4096);
  EXPECT_EQ(wire(sync_move_params({0, 4095, 0, 0, 0, 2045}, 300), 2), 1);
  // Claw counts 2045 and 2048 both land on the wire value 1851, so 2048 is not a count the sync
  // encoding can reproduce.
  EXPECT_EQ(wire(sync_move_params({0, 0, 0, 0, 0, 2045}, 300), 6), 1851);
  EXPECT_EQ(wire(sync_move_params({0, 0, 0, 0, 0, 2048}, 300), 6), 1851);
  EXPECT_EQ(wire(sync_move_params({0, 0, 0, 0, 0, 0}, 40000), 7), 32767);  // the speed is limited

  struct Claw {
    int count;
    bool reachable;
  };
  // reachable_sync_claw returns the count itself only when that count is reachable. Neighbours
  // such as 1195, 1196 and 1197 differ, and 0 and 2834 are out.
  for (const Claw& c : {Claw{2045, true}, Claw{2048, false}, Claw{0, false}, Claw{1195, true}, Claw{1196, false},
                        Claw{1197, true}, Claw{2833, true}, Claw{2834, false}}) {
    EXPECT_EQ(reachable_sync_claw(c.count) == c.count, c.reachable) << c.count;
  }
}

// Sync mode uses the speed and exact mode the time; the other field is ignored, as the exact case
// with speed 300 and time 0 shows. A 300 ms floor applies unless the cap is lower, and a zero
// speed or time gives the cap instead of a division by zero.
TEST(TravelEstimate, Table) {
  struct Case {
    const char* what;
    MoveMode mode;
    uint32_t g;
    uint16_t speed, time;
    uint32_t cap, expect;
  };
  // 1000 counts at speed 300 give 5000 ms. 10 counts give less and are raised to 300. With a cap
  // of 200 the cap wins over the floor.
  const Case cases[] = {
      {"sync 1000 counts at 300", MoveMode::sync, 1000, 300, 0, 20000, 5000},
      {"sync short travel floors at 300", MoveMode::sync, 10, 300, 0, 20000, 300},
      {"exact full travel", MoveMode::exact, 4095, 0, 5000, 20000, 1536},
      {"exact short", MoveMode::exact, 2000, 0, 800, 20000, 300},
      {"cap below 300", MoveMode::sync, 4000, 300, 0, 200, 200},
      {"sync speed 0 gives the cap", MoveMode::sync, 100, 0, 0, 20000, 20000},
      {"exact time 0 gives the cap", MoveMode::exact, 100, 300, 0, 20000, 20000},
      {"estimate limited by the cap", MoveMode::sync, 32767, 1, 0, 20000, 20000},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_travel_ms(c.mode, c.g, c.speed, c.time, c.cap), c.expect) << c.what;
}

// With no requested or sent values the report is the single estimate line; the clamp and
// unreachable lines appear only when their axis lists are filled.
TEST(MoveReport, Lines) {
  JointMoveReport r;
  r.estimated_ms = 5000;
  EXPECT_EQ(render_move_report(r), (std::vector<std::string>{"  estimated movement 5000 ms (settle follows)"}));
  r.requested = {5000, 0, 0, 0, 0, 2048};
  r.sent = {4095, 0, 0, 0, 0, 2048};
  // Axis numbers are 1-based: axis 1 is the first entry, whose 5000 was clamped to 4095.
  r.clamped_axes = {1};
  r.unreachable_axes = {6};
  const auto lines = render_move_report(r);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(
      lines[1],
      "  limit clamp (requested values exceed joint_limits; sent only after clamping to the limit table): axis 1: "
      "5000 -> 4095");
  EXPECT_EQ(lines[2],
            "  sync quantization unreachable (1-based axis numbers [6]): the gripper can only land on discrete points, "
            "so the actual position differs from the sent value by a few counts");
}

// The unit is chosen by the size of the value: 1500 ms becomes 1.5s, 1500 ns becomes 1.5µs, and
// zero stays in nanoseconds.
TEST(ErrorTexts, DurationsAndTransport) {
  using namespace std::chrono;
  EXPECT_EQ(format_short_duration(milliseconds(100)), "100ms");
  EXPECT_EQ(format_short_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(format_short_duration(seconds(20)), "20s");
  EXPECT_EQ(format_short_duration(microseconds(250)), "250µs");
  EXPECT_EQ(format_short_duration(nanoseconds(1500)), "1.5µs");
  EXPECT_EQ(format_short_duration(nanoseconds(0)), "0ns");

  EXPECT_EQ(describe_transport_error(TransportError::checksum_mismatch(0x0A, 0xF3)),
            "checksum mismatch: got 0x0A, expected 0xF3");
  EXPECT_EQ(describe_transport_error(TransportError::reply_too_short("coordinates", 6, 4)),
            "coordinates reply too short: need 6 bytes, got 4");
  EXPECT_EQ(describe_transport_error(TransportError::servo_id_out_of_range(7)), "servo id 7 is out of range 1..=6");
  EXPECT_EQ(describe_transport_error(TransportError::unsupported_baud(115200)),
            "unsupported baud rate 115200; Trovik uses 1_000_000");
  EXPECT_EQ(describe_transport_error(TransportError::closed()), "transport is closed");
  EXPECT_EQ(render_arm_coordinates({1, -2, 3, 4, 5, 6}), "x=1 y=-2 z=3 pitch=4 roll=5 claw=6");
}

TEST(ErrorTexts, StationErrors) {
  using namespace std::chrono;
  // This arm I/O error wraps a transport timeout. It is reused below as the cause nested in the
  // partial and readback errors, whose texts end with its own text.
  const StationError io = StationError::arm_io(TransportError::timed_out("response cmd=0x0B", milliseconds(500)));
  EXPECT_EQ(describe_station_error(io), "arm serial I/O failed: timed out after 500ms waiting for response cmd=0x0B");
  const StationError partial = StationError::torque_partial("lock torque", {1, 2}, 3, io);
  EXPECT_EQ(describe_station_error(partial),
            "per-servo lock torque did not complete for all servos: already wrote [1, 2], servo 3 failed: arm serial "
            "I/O failed: timed out after 500ms waiting for response cmd=0x0B");
  EXPECT_EQ(
      describe_station_error(StationError::worker_unavailable("joint move", "the worker thread is already closed")),
      "the arm worker thread is unavailable, cannot joint move: the worker thread is already closed");
  // The text lists only the joints that are off target, here joint 6 reading 9 against 6: off by 3
  // with a tolerance of 2. It also gives the readback count and how many of them failed.
  EXPECT_EQ(describe_station_error(
                StationError::not_converged(seconds(2), {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 9}, {{6, 3, 2}}, 4, 1)),
            "the walk did not converge within 2s to target x=1 y=2 z=3 pitch=4 roll=5 claw=6: last read x=1 y=2 z=3 "
            "pitch=4 roll=5 claw=9, Joint 6 is off by 3 counts (tolerance 2 counts) (4 readbacks, 1 of them failed)");
  EXPECT_EQ(describe_station_error(StationError::readback_failed(3, milliseconds(1500), io)),
            "all 3 readbacks failed within 1.5s; cannot decide whether it arrived: arm serial I/O failed: timed out "
            "after 500ms waiting for response cmd=0x0B");
  // The owner kind passed to busy does not appear in the text; only the action and the busy text
  // do.
  EXPECT_EQ(describe_station_error(StationError::busy("lock torque", "busy text", ArmOwnerKind::run)),
            "cannot lock torque right now: busy text");
  EXPECT_EQ(describe_station_error(StationError::internal("x")),
            "internal invariant broken: x (no guessing, no continuing; please report this error as-is)");

  // Each kind of station error maps to one fixed machine code, and a config error maps to
  // station_config.
  const std::pair<StationError, const char*> codes[] = {
      {StationError::from_config(ConfigError::MissingCalibration{}), "station_config"},
      {io, "arm_io"},
      {StationError::worker_unavailable("joint move", "closed"), "arm_worker_unavailable"},
      {StationError::worker_spawn_failed(SystemError{11, "busy"}), "arm_worker_spawn_failed"},
      {StationError::readback_incomplete("axis 6"), "arm_readback_incomplete"},
      {StationError::not_converged(seconds(2), {}, {}, {}, 1, 0), "arm_not_converged"},
      {StationError::readback_failed(3, milliseconds(1500), io), "arm_readback_failed"},
      {StationError::busy("lock torque", "busy text", ArmOwnerKind::run), "arm_busy"},
      {StationError::not_at_park(ParkConfirmation{}, "release torque"), "arm_not_at_park"},
      {StationError::invalid_speed(), "arm_invalid_speed"},
      {partial, "arm_torque_partial"},
      {StationError::internal("x"), "station_internal"}};
  for (const auto& [error, code] : codes) EXPECT_STREQ(station_error_code(error), code);
}

// ---------------------------------------------------------------------------------------------

TEST(TorqueGate, ClassesAndDecisions) {
  // The park pose and a 20-count band are shared by every case. The band is inclusive, so +20 on
  // axis 1 is within and -21 on axis 2 is out.
  const Counts6 park{2043, 2092, 1195, 1250, 2000, 1200};
  const Counts6 band{20, 20, 20, 20, 20, 20};
  Counts6 near = park;
  near[0] += 20;  // exactly at the band: within
  Counts6 off = park;
  off[1] -= 21;
  struct Case {
    const char* what;
    std::optional<Counts6> before, after;
    bool required;
    const char* cls;
    bool released;
  };
  // The class depends on the two readings. No reading after the walk gives readback_failed.
  // Identical readings before and after give cache_not_refreshed, even inside the band. Otherwise
  // the after reading is judged against the band, and a missing before reading is allowed. When
  // confirmation is not required, the gate allows release whatever the class.
  const Case cases[] = {
      {"after read failed, required", park, std::nullopt, true, "readback_failed", false},
      {"cache not refreshed, required", near, near, true, "cache_not_refreshed", false},
      {"before failed, after within band", std::nullopt, near, true, "within_tolerance", true},
      {"one count beyond the band", std::nullopt, off, true, "refreshed_but_out_of_tolerance", false},
      {"not required: released whatever", std::nullopt, off, false, "refreshed_but_out_of_tolerance", true},
      {"not required, read failed", std::nullopt, std::nullopt, false, "readback_failed", true},
  };
  for (const Case& c : cases) {
    auto conf = build_park_confirmation(park, band, "0x0B", c.before, c.after);
    EXPECT_STREQ(confirmation_class(conf), c.cls) << c.what;
    EXPECT_EQ(torque_gate_allows_release(conf, c.required), c.released) << c.what;
  }
}

// Each line names the class and the read channel, then both readings. An out-of-tolerance line
// lists each off joint with a signed difference, read minus target: 2060 - 2092 = -32.
TEST(TorqueGate, ConfirmationLines) {
  const Counts6 park{2043, 2092, 1195, 1250, 2000, 1200};
  const Counts6 band{20, 20, 20, 20, 20, 20};
  EXPECT_EQ(
      confirm_safe_pose(build_park_confirmation(park, band, "0x0B", park, std::nullopt)),
      "not confirmed (readback_failed; channel 0x0B): before the walk [2043, 2092, 1195, 1250, 2000, 1200]; after "
      "the walk unreadable; no confirmation value was read, so no comparison is possible");
  EXPECT_EQ(confirm_safe_pose(build_park_confirmation(park, band, "0x38", park, park)),
            "not confirmed (cache_not_refreshed; channel 0x38): before the walk [2043, 2092, 1195, 1250, 2000, 1200]; "
            "after the walk [2043, 2092, 1195, 1250, 2000, 1200]; every axis is within the confirmation band ([20, 20, "
            "20, 20, 20, 20])");
  Counts6 off = park;
  off[1] = 2060;
  off[5] = 1230;
  EXPECT_EQ(confirm_safe_pose(build_park_confirmation(park, band, "0x0B", std::nullopt, off)),
            "not confirmed (refreshed_but_out_of_tolerance; channel 0x0B): before the walk unreadable; after the walk "
            "[2043, 2060, 1195, 1250, 2000, 1230]; Joint 2 target 2092 read 2060 (off by -32, tolerance 20); Joint 6 "
            "target 1200 read 1230 (off by +30, tolerance 20)");
  // The smallest int16 value renders as is, with no clamping.
  EXPECT_EQ(render_counts_readback(Counts6{-32768, 0, 1, 2, 3, 4}), "[-32768, 0, 1, 2, 3, 4]");
}

// The ring holds 500 lines. 503 pushes drop the three oldest ("0" to "2") and count them, so the
// front is "3" and the back "502".
TEST(ArmLogRing, KeepsNewestAndCountsDropped) {
  ArmLog log(500);
  for (int i = 0; i < 503; ++i) push_log_line(log, std::to_string(i));
  EXPECT_EQ(log.lines.size(), 500u);
  EXPECT_EQ(log.dropped, 3u);
  EXPECT_EQ(log.lines.front(), "3");
  EXPECT_EQ(log.lines.back(), "502");
}

// ---------------------------------------------------------------------------------------------

StationConfig config_with(std::vector<MovementGroup> groups, uint16_t park_time_ms = 800) {
  // Starts from the default test config text, which must validate, then replaces only the movement
  // groups and the park time.
  auto c = validate_station_config_text(test::ConfigText{}.str());
  EXPECT_TRUE(c.ok());
  c->movements = std::move(groups);
  c->park_time_ms = park_time_ms;
  return *c;
}

std::vector<std::string> row_names(const PosePlan& p) {
  std::vector<std::string> out;
  // Rows are named group.pose, for example g.center.
  for (const auto& r : p.planned) out.push_back(r.movement + "." + *r.pose);
  return out;
}

TEST(PosePlanTest, OrderAndProblems) {
  const Counts6 c{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* what;
    std::vector<MovementGroup> groups;
    std::vector<std::string> rows;
    std::vector<std::string> problems;
  };
  // The built-in poses center, up, down, left and right come first in that order, then the rest by
  // name. Duplicate group names are each planned and reported once with their count. Names are
  // compared as written, so a trailing blank makes a new group. A name of only whitespace,
  // including U+3000, is reported as empty, yet its poses are still planned; a group with no poses
  // adds no row.
  const Case cases[] = {
      {"built-ins first, then by name",
       {{"g", {{"zeta", c}, {"center", c}, {"alpha", c}, {"up", c}}}},
       {"g.center", "g.up", "g.alpha", "g.zeta"},
       {}},
      {"all built-ins in plan order",
       {{"g", {{"right", c}, {"left", c}, {"down", c}, {"up", c}, {"center", c}}}},
       {"g.center", "g.up", "g.down", "g.left", "g.right"},
       {}},
      {"no groups", {}, {}, {"the config has no movement group at all"}},
      {"duplicates are each planned",
       {{"a", {{"center", c}}}, {"a", {{"up", c}}}, {"b", {{"center", c}}}},
       {"a.center", "a.up", "b.center"},
       {"movement a appears 2 times"}},
      {"trailing blank makes another name",
       {{"x", {{"center", c}}}, {"x ", {{"center", c}}}},
       {"x.center", "x .center"},
       {}},
      {"blank name still planned",
       {{" \t", {{"center", c}}}, {"\u3000", {}}},
       {" \t.center"},
       {"a movement group has an empty name", "a movement group has an empty name"}},
  };
  for (const Case& k : cases) {
    // Each case builds its plan from a fresh config, so the cases share no state.
    const PosePlan p = build_pose_plan(config_with(k.groups));
    EXPECT_EQ(row_names(p), k.rows) << k.what;
    EXPECT_EQ(p.problems, k.problems) << k.what;
  }
}

TEST(PosePlanTest, ExactSpeedAndCellPatch) {
  // The three pairs fit 20000 divided by the park time, truncated: 800 gives 25, 1 gives 20000 and
  // 65535 gives 0.
  for (auto [t, s] : {std::pair<uint16_t, uint16_t>{800, 25}, {1, 20000}, {65535, 0}}) {
    EXPECT_EQ(build_pose_plan(config_with({}, t)).exact_speed, s) << t;
  }
  const Counts6 c{1, 2, 3, 4, 5, 6};
  // Two groups are both named a with the same center pose, to show that a patch touches only the
  // first matching row.
  PosePlan p = build_pose_plan(config_with({{"a", {{"center", c}}}, {"a", {{"center", c}}}}));
  EXPECT_TRUE(patch_pose_plan_cell(p, "a", "center", 2, 999));
  EXPECT_EQ(p.planned[0].cells[2], 999);
  EXPECT_EQ(p.planned[1].cells[2], 3);  // only the first match
  // No row a.up exists, so the patch reports false.
  EXPECT_FALSE(patch_pose_plan_cell(p, "a", "up", 2, 1));
}

}  // namespace
}  // namespace orx::station
