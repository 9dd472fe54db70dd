// orx-servo-sim as a program: the station's serial link drives it over its real pseudo-terminal, the
// serial-port lister finds its adapter on the simulated USB bus, and its joint-state file follows the arm.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <toml++/toml.h>

#include "station/arm/arm_instructions.h"
#include "station/arm/serial_transport.h"
#include "station/servo_sim_process.h"
#include "station/station_test_util.h"
#include "support/fixtures/wait_until.h"

namespace orx::station {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
using test::ServoSimProcess;

struct ArmState {
  std::vector<int64_t> counts;
  bool moving = false;
};

// Returns nullopt when the file cannot be parsed or has no counts array, so a poll that catches a
// half-written file just tries again. Entries that are not integers read as -1, and a missing
// moving flag reads as true.
std::optional<ArmState> read_state(const fs::path& file) {
  try {
    const toml::table t = toml::parse_file(file.string());
    ArmState s;
    const toml::array* counts = t["counts"].as_array();
    if (!counts) return std::nullopt;
    for (const auto& c : *counts) s.counts.push_back(c.value_or<int64_t>(-1));
    s.moving = t["moving"].value_or(true);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Polls the state file until `done` holds or the hang guard gives up; the last state read comes back.
template <typename Pred>
std::optional<ArmState> wait_for_state(const fs::path& file, Pred done) {
  // Holds the last state read, even when the predicate never held, so callers must check both
  // presence and contents.
  std::optional<ArmState> s;
  orx::test::wait_until([&] {
    s = read_state(file);
    return s && done(*s);
  });
  return s;
}

TEST(ServoSimProgram, PlugsIntoTheSimulatedBusServesTheArmAndUnplugsWhenStopped) {
  test::ScratchDir bus, sys, work;
  const fs::path state = work.path() / "arm-state.toml";
  // The bus ScratchDir becomes the program's ORX_SIM_DIR. The program's first stdout line is the
  // pseudo-terminal path it serves.
  ServoSimProcess sim(
      {"--name", "trovik-arm", "--state-file", state.string(), "--positions", "2000,2010,2020,2030,2040,1200"},
      bus.path());
  const std::string pty = sim.first_line();
  ASSERT_THAT(pty, ::testing::StartsWith("/dev/pts/"));

  // The adapter on the bus, and the listing that shows it as the only port.
  const fs::path adapter = bus.path() / "trovik-arm.serial.toml";
  // The adapter file is named after --name plus ".serial.toml", and it records the pty path and
  // the program's pid.
  const toml::table a = toml::parse_file(adapter.string());
  EXPECT_EQ(a["path"].value<std::string>(), pty);
  EXPECT_EQ(a["kind"].value<std::string>(), "usb-serial");
  EXPECT_EQ(a["vendor_id"].value<int64_t>(), 0x1A86);
  EXPECT_EQ(a["product_id"].value<int64_t>(), 0x7523);
  EXPECT_EQ(a["pid"].value<int64_t>(), sim.pid());
  EXPECT_TRUE(a["manufacturer"].value<std::string>());
  EXPECT_TRUE(a["product"].value<std::string>());
  // The sysfs folder is empty, so the listing holds only the simulated adapter, with the fields
  // from its file and no note.
  const SerialPortListing listing = list_serial_ports(sys.path(), bus.path());
  ASSERT_EQ(listing.ports.size(), 1u);
  EXPECT_FALSE(listing.note);
  EXPECT_EQ(listing.ports[0].path, pty);
  EXPECT_EQ(listing.ports[0].kind, "usb-serial");
  EXPECT_EQ(listing.ports[0].vendor_id, 0x1A86);
  EXPECT_EQ(listing.ports[0].product_id, 0x7523);
  EXPECT_EQ(listing.ports[0].manufacturer, a["manufacturer"].value<std::string>());
  EXPECT_EQ(listing.ports[0].product, a["product"].value<std::string>());

  // The station's own link reads the start counts and moves servo 1; the state file follows.
  auto state0 = read_state(state);
  ASSERT_TRUE(state0);
  EXPECT_EQ(state0->counts, (std::vector<int64_t>{2000, 2010, 2020, 2030, 2040, 1200}));
  {
    auto link = open_serial_transport(pty);
    ASSERT_TRUE(link.ok()) << describe_transport_error(link.error());
    auto read = read_arm_positions(*link);
    ASSERT_TRUE(read.ok()) << describe_station_error(read.error());
    EXPECT_EQ(read->positions, (Counts6{2000, 2010, 2020, 2030, 2040, 1200}));
    const int target = 2300, time_ms = 20000;  // about half a second of travel
    // The payload is servo 1, then the target and the time, each as low byte then high byte: 2300
    // = 0x08FC is sent as 0xFC, 0x08, and 20000 = 0x4E20 as 0x20, 0x4E.
    auto moved = arm_transaction(
        *link, kInstrExactMove,
        {1, uint8_t(target & 0xFF), uint8_t(target >> 8), uint8_t(time_ms & 0xFF), uint8_t(time_ms >> 8)}, false, false,
        {}, std::nullopt);
    ASSERT_TRUE(moved.ok()) << describe_transport_error(moved.error());
  }
  // The file must first show the arm in motion, then at rest with servo 1 at 2300 and the other
  // five unchanged.
  const auto seen_moving = wait_for_state(state, [](const ArmState& s) { return s.moving; });
  ASSERT_TRUE(seen_moving && seen_moving->moving) << "the state file never showed the arm in motion";
  const auto arrived =
      wait_for_state(state, [](const ArmState& s) { return !s.moving && !s.counts.empty() && s.counts[0] == 2300; });
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->counts, (std::vector<int64_t>{2300, 2010, 2020, 2030, 2040, 1200}));
  EXPECT_FALSE(arrived->moving);

  // A second program may not plug an adapter of the same name.
  ServoSimProcess twin({"--name", "trovik-arm"}, bus.path());
  EXPECT_EQ(twin.first_line(), "");
  const auto [twin_code, twin_err] = twin.stop(0);
  EXPECT_EQ(twin_code, 1);
  EXPECT_THAT(twin_err, HasSubstr("an adapter named trovik-arm is already plugged into"));
  EXPECT_TRUE(fs::exists(adapter));

  // After SIGTERM the program exits with 0 and removes both its adapter file and its state file,
  // so the listing is empty again.
  const auto [code, err] = sim.stop(SIGTERM);
  EXPECT_EQ(code, 0) << err;
  EXPECT_FALSE(fs::exists(adapter));
  EXPECT_FALSE(fs::exists(state));
  EXPECT_TRUE(list_serial_ports(sys.path(), bus.path()).ports.empty());
}

// Each program runs without ORX_SIM_DIR, because a nullopt sim_dir leaves that variable dropped.
TEST(ServoSimProgram, FaultFlagsReachTheWire) {
  test::ScratchDir sys;
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: the position read succeeds
  };
  // no_reply and bad_checksum make the position read fail with the given text. Noise before a
  // reply still lets the read succeed.
  const Case cases[] = {
      {{}, ""},
      {{"--fault", "no_reply"}, "timed out after 500ms waiting for response cmd=0x0B"},
      {{"--fault", "bad_checksum"}, "checksum mismatch"},
      {{"--fault", "noise_before_reply"}, ""},
  };
  for (const Case& c : cases) {
    ServoSimProcess sim(c.args, std::nullopt);
    const std::string pty = sim.first_line();
    ASSERT_FALSE(pty.empty());
    auto link = open_serial_transport(pty);
    ASSERT_TRUE(link.ok()) << describe_transport_error(link.error());
    auto read = read_arm_positions(*link);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << (c.args.empty() ? "healthy" : c.args[1]);
    } else {
      ASSERT_FALSE(read.ok()) << c.args[1];
      EXPECT_THAT(describe_station_error(read.error()), HasSubstr(c.error));
    }
    link->close();
    EXPECT_EQ(sim.stop(SIGINT).first, 0);
  }
}

// A stalled arm answers every read and takes every move, but no servo goes anywhere. The bus handles
// frames in the order they come, so with travel times scaled to nothing a read after a move shows it.
TEST(ServoSimProgram, AStalledArmAnswersAndTakesMovesButNeverMoves) {
  for (const bool stalled : {false, true}) {
    SCOPED_TRACE(stalled ? "stalled" : "healthy");
    std::vector<std::string> args{"--time-scale", "0", "--positions", "2000,2010,2020,2030,2040,1200"};
    if (stalled) args.insert(args.end(), {"--fault", "stalled"});
    ServoSimProcess sim(args, std::nullopt);
    const std::string pty = sim.first_line();
    ASSERT_FALSE(pty.empty());
    auto link = open_serial_transport(pty);
    ASSERT_TRUE(link.ok()) << describe_transport_error(link.error());
    // With --time-scale 0 the 800 ms travel takes no time, so the read right after shows where
    // servo 1 ended.
    const int target = 2300, time_ms = 800;
    auto moved = arm_transaction(
        *link, kInstrExactMove,
        {1, uint8_t(target & 0xFF), uint8_t(target >> 8), uint8_t(time_ms & 0xFF), uint8_t(time_ms >> 8)}, false, false,
        {}, std::nullopt);
    ASSERT_TRUE(moved.ok()) << describe_transport_error(moved.error());
    auto read = read_arm_positions(*link);
    ASSERT_TRUE(read.ok()) << describe_station_error(read.error());
    // A healthy arm reports 2300 for servo 1. A stalled one still reports 2000, though it took the
    // move.
    EXPECT_EQ(read->positions, (Counts6{int16_t(stalled ? 2000 : 2300), 2010, 2020, 2030, 2040, 1200}));
    link->close();
    EXPECT_EQ(sim.stop(SIGINT).first, 0);
  }
}

TEST(ServoSimProgram, RefusesBadFlags) {
  // Each set has an unknown value, a count out of range, a bad name, an unknown flag or a missing
  // argument. Every one must exit with code 2 and point to --help on stderr.
  const std::vector<std::string> bad[] = {
      {"--fault", "melted"},   {"--positions", "1,2,3"}, {"--positions", "1,2,3,4,5,99999"},
      {"--name", "../escape"}, {"--silent-servo", "7"},  {"--time-scale", "-1"},
      {"--bogus", "1"},        {"--state-file"},
  };
  for (const auto& args : bad) {
    ServoSimProcess sim(args, std::nullopt);
    const auto [code, err] = sim.stop(0);
    EXPECT_EQ(code, 2) << args[0];
    EXPECT_THAT(err, HasSubstr("orx-servo-sim --help")) << args[0];
  }
}

// ---------------------------------------------------------------------------------------------

// A pseudo-terminal whose slave side stands in for an adapter's terminal.
struct Pty {
  // The master is opened at construction. grantpt and unlockpt must run before ptsname_r can name
  // the slave device that the tests list.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  std::string path;
  Pty() {
    ::grantpt(master);
    ::unlockpt(master);
    char name[128];
    ::ptsname_r(master, name, sizeof name);
    path = name;
  }
  ~Pty() { ::close(master); }
};

// The child exits at once and is reaped, so the returned pid names a process that no longer runs.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(ListSerialPorts, ListsLiveAdaptersOfTheSimulatedBusOnly) {
  test::ScratchDir bus, sys;
  Pty live, other, unlisted;
  const auto adapter = [](const std::string& path, const std::string& extra = "") {
    return "path = \"" + path + "\"\nkind = \"usb-serial\"\nvendor_id = 0x1A86\nproduct_id = 0x7523\n" + extra;
  };
  // Adapter files carrying this test's own pid count as plugged in by a living program.
  const std::string me = "pid = " + std::to_string(::getpid()) + "\n";
  bus.write("arm.serial.toml", adapter(live.path, me));
  // This adapter has no pid line at all and is still expected in the listing.
  bus.write("acm.serial.toml",
            "path = \"" + other.path + "\"\nkind = \"usb-acm\"\nvendor_id = 0x2E8A\nproduct_id = 10\n");
  // Each of these names a real terminal (`unlisted`) and is still not listed.
  const fs::path bell_link = bus.path() / "tty\a";
  fs::create_symlink(unlisted.path, bell_link);
  // The adapter's pid belongs to a process that has ended.
  bus.write("stale.serial.toml", adapter(unlisted.path, "pid = " + std::to_string(dead_pid()) + "\n"));
  // A path that climbs out through "../" segments before reaching the terminal.
  bus.write("relative.serial.toml", adapter("../../../../../../../../../../../.." + unlisted.path, me));
  // A TOML escape that spells the bell character, so the path resolves to the link above.
  bus.write("control.serial.toml", adapter(bus.path().string() + "/tty\\u0007", me));
  bus.write("kind.serial.toml", "path = \"" + unlisted.path + "\"\nkind = \"bluetooth\"\n");
  bus.write("broken.serial.toml", "path = \"" + unlisted.path + "\"\nkind = [");
  bus.write(".hidden.serial.toml", adapter(unlisted.path, me));
  // The file name lacks ".serial.toml", so it is not read as an adapter.
  bus.write("unlisted.toml", adapter(unlisted.path, me));  // a camera's name, not an adapter's
  // ... and these name no terminal at all.
  bus.write("gone.serial.toml", adapter("/dev/pts/999999", me));
  // A regular file, not a terminal, so it is not listed.
  bus.write("file.serial.toml", adapter((bus.path() / "arm.serial.toml").string(), me));

  const SerialPortListing l = list_serial_ports(sys.path(), bus.path());
  std::vector<std::string> paths;
  for (const auto& p : l.ports) paths.push_back(p.path);
  std::vector<std::string> expected{live.path, other.path};
  // The listing comes back sorted by path.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  for (const auto& p : l.ports) {
    if (p.path == live.path) {
      EXPECT_EQ(p.kind, "usb-serial");
      EXPECT_EQ(p.vendor_id, 0x1A86);
      EXPECT_EQ(p.product_id, 0x7523);
    } else {
      EXPECT_EQ(p.kind, "usb-acm");
      EXPECT_EQ(p.vendor_id, 0x2E8A);
      EXPECT_EQ(p.product_id, 10);
    }
  }

  // Without a simulated bus only sysfs counts.
  const SerialPortListing none = list_serial_ports(sys.path(), std::nullopt);
  EXPECT_TRUE(none.ports.empty());
  EXPECT_TRUE(none.note);
}

}  // namespace
}  // namespace orx::station
