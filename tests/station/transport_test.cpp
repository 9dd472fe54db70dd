// The serial link and the arm instructions against the simulated servo bus on a real pseudo-terminal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "station/recording_clock.h"
#include "support/servo_bus/servo_bus_sim.h"
#include "station/arm/arm_instructions.h"
#include "station/arm/serial_transport.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"

namespace orx::station {
namespace {

using namespace std::chrono_literals;
using orx::testing::BusFrame;
using orx::testing::ServoBusSim;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

SerialTransport open_ok(const std::string& path) {
  auto t = open_serial_transport(path);
  if (!t.ok()) ADD_FAILURE() << describe_transport_error(t.error());
  return t.ok() ? std::move(*t) : SerialTransport{};
}

// Each row is a port text that must be refused before any terminal is used. The message prefix
// repeats the port exactly as given, so the blanks row shows its three spaces even though it is
// judged as empty. Control and delete characters show up in the cause as escapes rather than raw
// bytes.
TEST(OpenSerialTransport, RefusesWhatIsNotATerminal) {
  test::ScratchDir dir;
  const auto file = dir.write("plain", "x");
  struct Case {
    const char* what;
    std::string port;
    std::string cause;
  };
  const Case cases[] = {
      {"empty", "", "serial port path is empty: write it as /dev/ttyUSB0 or /dev/ttyACM0"},
      {"blanks", "   ", "serial port path is empty: write it as /dev/ttyUSB0 or /dev/ttyACM0"},
      {"regular file", file.string(), "\"" + file.string() + "\" is not a character device"},
      {"directory", dir.path().string(), "\"" + dir.path().string() + "\" is not a character device"},
      {"character device that is no terminal", "/dev/null", "\"/dev/null\" is not a terminal"},
      {"missing", (dir.path() / "ttyUSB9").string(), "No such file or directory (os error 2)"},
      {"control character", "/dev/tty\x01USB0",
       "serial port path contains a control character: \"/dev/tty\\u{1}USB0\""},
      {"delete character", "/dev/ttyUSB0\x7f",
       "serial port path contains a control character: \"/dev/ttyUSB0\\u{7f}\""},
  };
  // Every refusal must carry Kind::Open, including the missing-file row, whose cause is the
  // operating system's error text.
  for (const Case& c : cases) {
    auto t = open_serial_transport(c.port);
    ASSERT_FALSE(t.ok()) << c.what;
    EXPECT_EQ(t.error().kind, TransportError::Kind::Open) << c.what;
    EXPECT_EQ(describe_transport_error(t.error()), "failed to open serial port " + c.port + ": " + c.cause) << c.what;
  }
}

// The path is padded with blanks on both sides. The open still succeeds, so the blanks are trimmed
// for opening, but port_name() returns the text unchanged. The second open is refused while the
// first one is held, which shows that the transport claims the port exclusively.
TEST(OpenSerialTransport, OpensATerminalExclusivelyAndRaw) {
  ServoBusSim bus;
  auto first = open_serial_transport("  " + bus.port_path() + " ");
  ASSERT_TRUE(first.ok()) << describe_transport_error(first.error());
  EXPECT_EQ(first->port_name(), "  " + bus.port_path() + " ");
  auto second = open_serial_transport(bus.port_path());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, TransportError::Kind::Open);
  first->close();
  EXPECT_TRUE(open_serial_transport(bus.port_path()).ok());  // free again once closed
}

// The simulator starts with known counts, so the readback can be compared value for value. The
// last axis uses a count different from the rest to catch axes being shifted or reordered.
TEST(ArmTransaction, ReadsPositions) {
  ServoBusSim::Options opt;
  opt.positions = {100, 200, 300, 400, 500, 1200};
  ServoBusSim bus(opt);
  SerialTransport t = open_ok(bus.port_path());
  auto rb = read_arm_positions(t);
  ASSERT_TRUE(rb.ok()) << describe_station_error(rb.error());
  EXPECT_EQ(rb->positions, (Counts6{100, 200, 300, 400, 500, 1200}));
  // The simulator records frames on its own side, so the test waits up to 1 s for the request to
  // be logged before checking its exact bytes.
  ASSERT_TRUE(bus.wait_for_frames(1, 1s));
  EXPECT_EQ(bus.frames()[0].raw, (Bytes{0xFF, 0xFF, 0xFF, 0x02, 0x0B, 0xF3}));
}

// Each case either expects the six positions back, when error is empty, or expects a description
// that starts with error. A prefix is compared because the checksum message goes on with the
// received value.
TEST(ArmTransaction, ReplyFaults) {
  const Counts6 pos{100, 200, 300, 400, 500, 1200};
  struct Case {
    const char* what;
    ServoBusSim::Fault fault;
    ServoBusSim::Responder responder;
    std::string error;  // empty: the positions are read
  };
  // Builds a position reply from the given id with all six counts. The bad flag is passed straight
  // on to the simulator, and the checksum row uses it together with a correct frame after it.
  auto reply = [](uint8_t id, Counts6 p, bool bad = false) {
    return ServoBusSim::position_reply(id, {p[0], p[1], p[2], p[3], p[4], p[5]}, bad);
  };
  // Takes a by value and appends b to it, so that one responder answer can carry two frames back
  // to back.
  auto concat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A responder replaces the simulator's own answer to the request. Replies from 0x5A and 0xFF are
  // accepted. A reply from 0x07 alone is ignored and so ends in the time-out.
  const Case cases[] = {
      {"noise, foreign echo and foreign id are skipped", ServoBusSim::Fault::noise_before_reply, nullptr, ""},
      {"reply from 0xFF is accepted", ServoBusSim::Fault::none,
       [&](const BusFrame&) { return std::optional<Bytes>(reply(0xFF, pos)); }, ""},
      {"bad checksum ends the transaction even with a good frame after it", ServoBusSim::Fault::none,
       [&](const BusFrame&) { return std::optional<Bytes>(concat(reply(0x5A, pos, true), reply(0x5A, pos))); },
       "arm serial I/O failed: checksum mismatch: got 0x"},
      {"no reply", ServoBusSim::Fault::no_reply, nullptr,
       "arm serial I/O failed: timed out after 500ms waiting for response cmd=0x0B"},
      {"only a foreign id answers", ServoBusSim::Fault::none,
       [&](const BusFrame&) { return std::optional<Bytes>(reply(0x07, pos)); },
       "arm serial I/O failed: timed out after 500ms waiting for response cmd=0x0B"},
      {"12 bytes of coordinates only", ServoBusSim::Fault::short_reply, nullptr,
       "the coordinate readback is missing servo_positions (0x0B returned only 12 bytes of coordinates, no 6 servo "
       "positions): cannot do a per-axis judgement"},
      {"4 bytes", ServoBusSim::Fault::none,
       [](const BusFrame&) {
         // A well-formed 0x0B frame whose payload has only 4 bytes, fewer than the 6 the reader
         // needs before it can look for positions.
         return std::optional<Bytes>(ServoBusSim::frame(0x5A, 0x0B, {1, 2, 3, 4}));
       },
       "arm serial I/O failed: coordinates reply too short: need 6 bytes, got 4"},
  };
  // Each case gets a fresh simulator and transport, so a fault or responder from one row cannot
  // leak into the next.
  for (const Case& c : cases) {
    ServoBusSim::Options opt;
    opt.positions = {pos[0], pos[1], pos[2], pos[3], pos[4], pos[5]};
    ServoBusSim bus(opt);
    bus.set_fault(c.fault);
    if (c.responder) bus.set_responder(c.responder);
    SerialTransport t = open_ok(bus.port_path());
    // The clock is read before the request goes out, so the time-out rows can measure the whole
    // transaction.
    const auto start = Clock::now();
    auto rb = read_arm_positions(t);
    if (c.error.empty()) {
      ASSERT_TRUE(rb.ok()) << c.what << ": " << describe_station_error(rb.error());
      EXPECT_EQ(rb->positions, pos) << c.what;
      continue;
    }
    ASSERT_FALSE(rb.ok()) << c.what;
    EXPECT_THAT(describe_station_error(rb.error()), StartsWith(c.error)) << c.what;
    // Only rows that end in a time-out are timed. At least 500 ms must pass, matching the deadline
    // named in the message, and the 3 s ceiling shows that the wait stops at that deadline instead
    // of hanging.
    if (c.error.find("timed out") != std::string::npos) {
      const auto took = Clock::now() - start;
      EXPECT_GE(took, 500ms) << c.what;
      EXPECT_LT(took, 3s) << c.what;  // the deadline ends the wait
    }
  }
}

// Nothing answers 0x38 here, so with no explicit time-out the wait ends after the default 100 ms.
// The second call passes false as its fourth argument. It succeeds at once with an empty optional,
// so no reply is awaited.
TEST(ArmTransaction, DefaultTimeoutAndNoReplyRequests) {
  ServoBusSim bus;
  SerialTransport t = open_ok(bus.port_path());
  auto r = arm_transaction(t, 0x38, {}, true, false, {}, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(describe_transport_error(r.error()), "timed out after 100ms waiting for response cmd=0x38");
  auto w = arm_transaction(t, 0x45, Bytes(14, 0), false, false, {}, std::nullopt);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->has_value());
}

TEST(ArmTransaction, ALateReplyIsNeverTakenForTheNextRead) {
  ServoBusSim::Options opt;
  opt.positions = {100, 100, 100, 100, 100, 1200};
  ServoBusSim bus(opt);
  // The port's input queue is shared by every descriptor open on it; this one is opened before the
  // transport claims the port for itself.
  const int watcher = ::open(bus.port_path().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // The watcher must be open before open_ok; after that, the transport's exclusive claim would
  // refuse it.
  ASSERT_GE(watcher, 0);
  SerialTransport t = open_ok(bus.port_path());
  // The 650 ms delay is longer than the 500 ms read deadline. The first read therefore times out,
  // and its reply lands only afterwards.
  bus.set_fault(ServoBusSim::Fault::late_reply, 650ms);
  auto first = read_arm_positions(t);
  ASSERT_FALSE(first.ok());
  // Let the stale answer arrive whole and sit in the input before the next request goes out.
  const size_t stale = ServoBusSim::position_reply(opt.reply_id, opt.positions).size();
  // TIOCINQ reports how many bytes are waiting in the port's input queue. Polling it until the
  // whole stale reply is there ensures the second request goes out with old bytes already queued.
  const bool arrived = orx::test::wait_until([&] {
    int queued = 0;
    return ::ioctl(watcher, TIOCINQ, &queued) == 0 && static_cast<size_t>(queued) >= stale;
  });
  ::close(watcher);
  ASSERT_TRUE(arrived);
  // Exactly one reply, the late one, has been sent. Any positions the second read returns must
  // come either from it or from a reply to the new request.
  ASSERT_EQ(bus.replies_sent(), 1u);
  bus.set_fault(ServoBusSim::Fault::none);
  // The new counts differ on every axis from the stale 100s. Reading 900s and 1300 proves the
  // queued reply was discarded and not matched to the second request.
  bus.set_positions({900, 900, 900, 900, 900, 1300});
  auto second = read_arm_positions(t);
  ASSERT_TRUE(second.ok()) << describe_station_error(second.error());
  EXPECT_EQ(second->positions, (Counts6{900, 900, 900, 900, 900, 1300}));
}

// The write after hang_up must fail as a Kind::Io error, not as a time-out or a closed transport.
// The write after close() must report the closed state.
TEST(ArmTransaction, ClosedAndHungUpLinks) {
  ServoBusSim bus;
  SerialTransport t = open_ok(bus.port_path());
  bus.hang_up();
  auto w = write_arm_frame(t, 1, 0x03, {0x28, 1});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind, TransportError::Kind::Io);
  EXPECT_THAT(describe_transport_error(w.error()), StartsWith("serial I/O error: "));
  t.close();
  auto c = write_arm_frame(t, 1, 0x03, {0x28, 1});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(describe_transport_error(c.error()), "transport is closed");
  auto too_long = write_arm_frame(t, 1, 0x03, Bytes(254, 0));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, TransportError::Kind::PayloadTooLong);  // checked before the port
}

// ---------------------------------------------------------------------------------------------

JointLimits full_limits() {
  // Every axis gets the full 0..4095 range, so no target in these tests is clamped unless a test
  // narrows a limit itself.
  JointLimits l;
  l.fill(JointLimit{0, 4095});
  return l;
}

// Uses the real station clock, so the elapsed time includes both the travel estimate and the
// settle wait.
TEST(JointMove, SyncMoveTakesItsTravelTime) {
  ServoBusSim::Options opt;
  opt.positions = {2000, 2000, 2000, 2000, 2000, 2045};
  ServoBusSim bus(opt);
  SerialTransport t = open_ok(bus.port_path());
  StationClock real;
  JointMoveRequest m;
  m.label = "to center";
  m.targets = {2200, 1900, 2100, 2000, 2000, 2045};
  m.mode = MoveMode::sync;
  m.speed = 1000;  // 200 counts: 300 ms on the bus, estimated 300 ms
  m.settle = std::chrono::duration<double>(0.05);
  m.limits = full_limits();
  const auto start = Clock::now();
  auto r = send_joint_move(t, real, m, std::nullopt);
  ASSERT_TRUE(r.ok()) << describe_station_error(r.error());
  // 300 ms of estimated travel plus the 0.05 s settle gives the 350 ms floor.
  EXPECT_GE(Clock::now() - start, 350ms);
  EXPECT_EQ(r->estimated_ms, 300u);
  // The move is never confirmed by a readback: the result carries the open-loop note, and no axis
  // is listed as unreachable.
  EXPECT_FALSE(r->confirmed);
  EXPECT_EQ(r->note, kOpenLoopMoveNote);
  EXPECT_TRUE(r->unreachable_axes.empty());
  EXPECT_EQ(bus.positions(), (orx::testing::ServoCounts{2200, 1900, 2100, 2000, 2000, 2045}));
  const auto frames = bus.frames();
  // Exactly two frames go out: the 0x0B position read used for the estimate, then one 0x45 sync
  // frame carrying all six targets at the requested speed.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].instr, 0x0B);
  EXPECT_EQ(frames[1].instr, 0x45);
  EXPECT_EQ(frames[1].params, sync_move_params(m.targets, 1000));
}

// The recording clock stores sleeps instead of waiting, so the settle arithmetic can be checked
// exactly.
TEST(JointMove, ExactModeSendsServoByServoAndClamps) {
  ServoBusSim::Options opt;
  opt.positions = {2000, 2000, 2000, 2000, 2000, 1200};
  ServoBusSim bus(opt);
  SerialTransport t = open_ok(bus.port_path());
  test::RecordingClock clock;
  JointMoveRequest m;
  // Axis 1 asks for 5000, above its 4095 limit. Axis 6 asks for 1000, below its fixed 1200..1200
  // limit. Both are clamped, and clamped_axes lists them by 1-based number.
  m.targets = {5000, 2000, 2000, 2000, 2000, 1000};
  m.mode = MoveMode::exact;
  m.time_ms = 66;
  m.settle = std::chrono::duration<double>(0.3);
  m.limits = full_limits();
  m.limits[5] = JointLimit{1200, 1200};
  auto r = send_joint_move(t, clock, m, std::nullopt);
  ASSERT_TRUE(r.ok()) << describe_station_error(r.error());
  EXPECT_EQ(r->sent, (Counts6{4095, 2000, 2000, 2000, 2000, 1200}));
  EXPECT_EQ(r->clamped_axes, (std::vector<int>{1, 6}));
  EXPECT_EQ(r->estimated_ms, 300u);
  // The single recorded sleep, 600 ms, is the 300 ms estimate plus the 0.3 s settle.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{600ms}));
  // Seven frames go out: a position read, then one 0x33 frame per servo in id order. That is why
  // frames[1] to frames[6] are indexed by servo id.
  ASSERT_TRUE(bus.wait_for_frames(7, 1s));
  const auto frames = bus.frames();
  for (int id = 1; id <= 6; ++id) {
    EXPECT_EQ(frames[id].instr, 0x33);
    EXPECT_EQ(frames[id].params[0], id);
    EXPECT_EQ(frames[id].params[3], 66);  // the time, low byte
  }
}

// Both rows show the move's time-out bounding the estimate and the single sleep. With no position
// reply, the estimate falls to the 3 s cap. With a 0.2 s time-out, both values are 200 ms, and the
// settle is not added on top.
TEST(JointMove, EstimateFallsBackToTheCap) {
  struct Case {
    const char* what;
    double timeout_s;
    bool reply;
    uint32_t estimate;
    std::chrono::milliseconds sleep;
  };
  const Case cases[] = {
      {"position read fails: the cap", 3.0, false, 3000, 3000ms},
      {"short time-out bounds the estimate and the wait", 0.2, true, 200, 200ms},
  };
  for (const Case& c : cases) {
    ServoBusSim bus;
    if (!c.reply) bus.set_fault(ServoBusSim::Fault::no_reply);
    SerialTransport t = open_ok(bus.port_path());
    test::RecordingClock clock;
    JointMoveRequest m;
    m.targets = {100, 100, 100, 100, 100, 2045};
    m.mode = MoveMode::sync;
    m.speed = 300;
    m.settle = std::chrono::duration<double>(0.3);
    m.timeout = std::chrono::duration<double>(c.timeout_s);
    m.limits = full_limits();
    auto r = send_joint_move(t, clock, m, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->estimated_ms, c.estimate) << c.what;
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{c.sleep})) << c.what;
  }
}

// write_torque_all returns the ids it wrote, in the order 1..6. The simulator applies the writes
// asynchronously, so its torque state is polled before it is compared.
TEST(TorqueWrites, AllServosInOrderAndPartialFailure) {
  ServoBusSim bus;
  SerialTransport t = open_ok(bus.port_path());
  auto lock = write_torque_all(t, 1, true);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(*lock, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(bus.wait_for_frames(6, 1s));
  orx::test::wait_until([&] { return bus.torque() == std::array<bool, 6>{true, true, true, true, true, true}; });
  EXPECT_EQ(bus.torque(), (std::array<bool, 6>{true, true, true, true, true, true}));
  const auto frames = bus.frames();
  EXPECT_EQ(frames[0].raw, (Bytes{0xFF, 0xFF, 0x01, 0x04, 0x03, 0x28, 0x01, 0xCE}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frames[i].id, i + 1);

  bus.hang_up();
  auto release = write_torque_all(t, 0, false);
  ASSERT_FALSE(release.ok());
  ASSERT_TRUE(release.error().is<StationError::TorquePartial>());
  // The hang-up lands asynchronously, so the failing servo may be any; what holds is that exactly the
  // servos before it are reported written and none after it is tried.
  const auto& e = release.error().as<StationError::TorquePartial>();
  // failed_id of at least 1 rules out an empty failure. Built as the ids 1..failed_id-1, before
  // must match written exactly.
  ASSERT_GE(e.failed_id, 1);
  std::vector<uint8_t> before;
  for (uint8_t id = 1; id < e.failed_id; ++id) before.push_back(id);
  EXPECT_EQ(e.written, before);
  // The nested failure is kept as an ArmIo error, and its description is embedded after "failed: "
  // in the outer message.
  ASSERT_TRUE(e.failure);
  EXPECT_TRUE(e.failure->is<StationError::ArmIo>());
  EXPECT_THAT(describe_station_error(release.error()),
              StartsWith("per-servo release torque did not complete for all servos: already wrote ["));
  EXPECT_THAT(describe_station_error(release.error()), HasSubstr("failed: arm serial I/O failed: serial I/O error: "));
}

// ---------------------------------------------------------------------------------------------

TEST(ListSerialPorts, ReadsUsbIdsFromSysfs) {
  // Builds a miniature sysfs tree under a scratch directory, so list_serial_ports can be pointed
  // at it instead of the real /sys.
  test::ScratchDir sys;
  namespace fs = std::filesystem;
  // Lays out what the listing reads: idVendor and idProduct files in the USB device directory, an
  // interface directory named after the tty, and a class/tty/<name>/device symlink to that
  // interface. A null vid skips the id files.
  auto make_port = [&](const std::string& name, const std::string& usb_dir, const char* vid, const char* pid) {
    const fs::path dev = sys.path() / "devices/pci0000:00" / usb_dir;
    const fs::path iface = dev / (usb_dir + ":1.0") / name;
    fs::create_directories(iface);
    if (vid) {
      sys.write(fs::relative(dev / "idVendor", sys.path()).string(), std::string(vid) + "\n");
      sys.write(fs::relative(dev / "idProduct", sys.path()).string(), std::string(pid) + "\n");
    }
    fs::create_directories(sys.path() / "class/tty" / name);
    fs::create_directory_symlink(iface, sys.path() / "class/tty" / name / "device");
  };
  make_port("ttyUSB0", "1-2", "1a86", "7523");
  make_port("ttyACM0", "1-3", "2e8a", "000a");
  make_port("ttyACM1", "1-4", nullptr, nullptr);
  // ttyS0 gets a class entry but no device link, and it is left out of the three listed ports.
  fs::create_directories(sys.path() / "class/tty/ttyS0");

  const SerialPortListing l = list_serial_ports(sys.path());
  // The ports come back sorted by path, not in creation order. The kind follows the ACM or USB
  // part of the name, and the hex id files are parsed into numbers.
  ASSERT_EQ(l.ports.size(), 3u);
  EXPECT_FALSE(l.note);
  EXPECT_EQ(l.ports[0].path, "/dev/ttyACM0");
  EXPECT_EQ(l.ports[0].kind, "usb-acm");
  EXPECT_EQ(l.ports[0].vendor_id, 0x2e8a);
  EXPECT_EQ(l.ports[0].product_id, 0x000a);
  EXPECT_EQ(l.ports[1].path, "/dev/ttyACM1");
  // ttyACM1 is still listed, but without ids, because its device directory has no id files.
  EXPECT_FALSE(l.ports[1].vendor_id);
  EXPECT_EQ(l.ports[2].path, "/dev/ttyUSB0");
  EXPECT_EQ(l.ports[2].kind, "usb-serial");
  EXPECT_EQ(l.ports[2].vendor_id, 0x1a86);
  EXPECT_EQ(l.ports[2].product_id, 0x7523);

  // A root with no tty entries yields no ports, and a note is set instead.
  test::ScratchDir empty;
  const SerialPortListing none = list_serial_ports(empty.path());
  EXPECT_TRUE(none.ports.empty());
  ASSERT_TRUE(none.note);
}

}  // namespace
}  // namespace orx::station
