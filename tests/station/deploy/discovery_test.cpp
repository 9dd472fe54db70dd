// Board discovery from recorded `ip -j` listings and sysfs trees laid out as the kernel lays them out (the
// net class entry's "device" is a link to the USB interface, whose parent holds the device's serial), and
// the host link set-up driven by scripted ip and nmcli answers on a clock that only moves when slept on.
#include <gtest/gtest.h>

#include "station/deploy/deploy_fixtures.h"
#include "board/board_address.h"
#include "board/board_discovery.h"

namespace orx::station::deploy {
namespace {

namespace fs = std::filesystem;
using test::fail;
using test::FakeClock;
using test::ok;
using test::read_file;
using test::ScratchDir;
using test::ScriptedCommand;
using test::write_file;

// Recorded `ip -j` listings live in the ip subdirectory of the fixture root that the build passes
// in as ORX_DEPLOY_FIXTURES.
const fs::path kFixtures = fs::path(ORX_DEPLOY_FIXTURES) / "ip";
constexpr const char* kSerial = "ORX1F2E3D4C5B6A7980";  // subnet 10.61.123

// /sys/class/net/<if>/device -> ../../../devices/<usb device>/<interface>, serial in <usb device>.
struct SysfsTree {
  // Every path sits under this scratch directory, so discovery reads the fake tree instead of the
  // host's /sys.
  ScratchDir dir;
  // Passed to discovery as the net class root; each interface is a directory here.
  fs::path net() const { return dir.path() / "sys/class/net"; }
  // A null serial writes no serial file, so that interface is seen with no serial; two interfaces
  // on the same usb_device share one serial file, and the later write replaces the earlier.
  void add(const std::string& ifname, const std::string& usb_device, const std::string& interface,
           std::optional<std::string> serial) {
    const fs::path device = dir.path() / "sys/devices/pci0000:00/usb3" / usb_device;
    // The interface directory holds net/<ifname> as the kernel's does, so the link target is a
    // real directory.
    fs::create_directories(device / interface / "net" / ifname);
    if (serial) write_file(device / "serial", *serial + "\n");
    fs::create_directories(net() / ifname);
    // The link is relative to the class entry, so it climbs back out of sys/class/net into
    // sys/devices; its parent is the USB device directory that holds the serial.
    fs::create_symlink(fs::relative(device / interface, net() / ifname), net() / ifname / "device");
  }
  // A class entry with no device link, like a built-in or virtual NIC; it shows as "(no serial)"
  // in error details.
  void add_plain(const std::string& ifname) { fs::create_directories(net() / ifname); }
};

// Each prefix gets a single answer, which is repeated on every matching call.
ScriptedCommand listing(const std::string& addr_fixture, const std::string& link_fixture) {
  ScriptedCommand ip;
  // Matching is on the space-joined arguments, so this prefix would also answer "ip -j -d addr
  // show dev usb0"; rules are tried in the order they are added.
  ip.on_prefix("ip -j -d addr show", {ok(read_file(kFixtures / addr_fixture))});
  ip.on_prefix("ip -j -d link show", {ok(read_file(kFixtures / link_fixture))});
  return ip;
}

// Each call gets a fresh FakeClock, so sleeps never carry over between calls; the real
// SystemFileReader reads the scratch sysfs tree.
Result<BoardTarget> discover(const ScriptedCommand& ip, const SysfsTree& sys, const std::string& camera,
                             bool configure = false, HostKind kind = HostKind::linux_host, std::string host = "") {
  FakeClock clock;
  SystemFileReader files;
  return discover_board_target(kind, ip, files, sys.net(), host, configure, clock, camera);
}

TEST(Discovery, TheCalibratedCamerasLinkOnALaptop) {
  SysfsTree sys;
  // The descriptor holds lower-case digits while kSerial is upper case, and the match still
  // succeeds.
  sys.add("enx02c0ffee0001", "3-2", "3-2:1.0", "ORX1f2e3d4c5b6a7980");  // lower-case digits in the descriptor
  sys.add_plain("enp0s31f6");
  sys.add_plain("docker0");
  auto ip = listing("laptop-board-addr.json", "laptop-board-link.json");
  auto t = discover(ip, sys, kSerial);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->host, "10.61.123.1");
  EXPECT_EQ(t->interface, "enx02c0ffee0001");
  EXPECT_EQ(t->host_address, "10.61.123.143");
  EXPECT_EQ(t->driver, "cdc_ncm");
  // The serial is reported as read from sysfs, not in the form the caller asked for.
  EXPECT_EQ(t->serial, "ORX1f2e3d4c5b6a7980");
  EXPECT_FALSE(t->explicit_host);
  EXPECT_EQ(t->prefix_len, 24);
  // With configure false only the two listings run, and no nmcli or address check follows.
  EXPECT_EQ(ip.joined_calls(), (std::vector<std::string>{"ip -j -d addr show", "ip -j -d link show"}));
  // Each listing is given a 10 s limit.
  EXPECT_EQ(ip.timeouts(), (std::vector<double>{10.0, 10.0}));
}

TEST(Discovery, OnlyTheCalibratedCamerasSerialIsAccepted) {
  SysfsTree sys;
  sys.add("enx02c0ffee0001", "3-2", "3-2:1.0", "ORX00000000000000AA");  // another camera's board
  sys.add_plain("enp0s31f6");
  sys.add_plain("docker0");
  auto ip = listing("laptop-board-addr.json", "laptop-board-link.json");
  auto t = discover(ip, sys, kSerial);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code, "deploy_no_board");
  EXPECT_EQ(t.error().message,
            "no USB NIC of camera ORX1F2E3D4C5B6A7980 found: plug in that camera's board, or "
            "specify the board address directly with board_host");
  // The detail names every interface seen, each with its sysfs serial or "(no serial)".
  EXPECT_EQ(t.error().detail,
            "interfaces seen: enp0s31f6(no serial), docker0(no serial), enx02c0ffee0001(ORX00000000000000AA)");

  // Without the camera's serial nothing is guessed, however board-like a link looks.
  sys.dir.path();
  // The same tree and listings, but with an empty camera serial the matching serial in sysfs no
  // longer helps.
  t = discover(ip, sys, "");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "the serial number of the calibrated camera is not known, so its board link cannot be told apart from "
            "other USB network devices: specify board_host explicitly");
}

TEST(Discovery, OneBoardSeenThroughTwoInterfacesAndAnotherBoardBeside) {
  SysfsTree sys;
  sys.add("usb0", "1-4", "1-4:1.0", kSerial);
  // usb0 and this interface share USB device 1-4 and its one serial file, so this lower-case write
  // is what both interfaces read.
  sys.add("enx02c0ffee0002", "1-4", "1-4:1.2", "ORX1f2e3d4c5b6a7980");
  // A second board on its own USB device, with its own serial and, per the listing, its own
  // subnet.
  sys.add("enx02c0ffee0099", "1-5", "1-5:1.0", "ORX0000000000000099");
  auto ip = listing("two-links-addr.json", "two-links-link.json");
  auto t = discover(ip, sys, kSerial);
  ASSERT_TRUE(t) << t.error().text();
  // The interface with an address wins over the one without; the link listing was no JSON, so no drivers.
  EXPECT_EQ(t->interface, "enx02c0ffee0002");
  // The address is kept as the listing gave it, surrounding spaces included.
  EXPECT_EQ(t->host_address, " 10.61.123.2 ");
  EXPECT_EQ(t->host, "10.61.123.1");
  EXPECT_EQ(t->driver, "");

  // The same listing and tree with the other serial picks the other board.
  t = discover(ip, sys, "ORX0000000000000099");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "10.7.6.1");
}

TEST(Discovery, RefusalsAndExplicitHosts) {
  SysfsTree sys;
  ScriptedCommand empty;
  // One rule answers both the addr and the link listing with an empty array.
  empty.on_prefix("ip -j", {ok("[]")});
  auto t = discover(empty, sys, kSerial);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "no USB NIC found: plug in the board's USB cable and confirm the board enumerates as "
            "a USB NIC (cdc_ncm/enx* on Linux)");

  ScriptedCommand only_lo;
  // A listing holding only loopback gives the same refusal as an empty one.
  only_lo.on_prefix("ip -j", {ok(R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1"}]}])")});
  EXPECT_EQ(discover(only_lo, sys, kSerial).error().message, t.error().message);

  ScriptedCommand broken;
  // Only the addr listing fails; the message keeps just the first line of its error output.
  broken.on_prefix("ip -j -d addr", {fail(255, "Cannot open netlink socket: Permission denied\nmore")});
  t = discover(broken, sys, kSerial);
  EXPECT_EQ(t.error().message,
            "USB NIC lookup failed: ip -j -d addr show returned 255 (Cannot open netlink socket: Permission denied)");
  // The failed addr listing stops discovery before the link listing runs.
  EXPECT_EQ(broken.calls().size(), 1u);

  ScriptedCommand none;
  // Windows with no explicit host is refused before any command runs, even with configure set.
  t = discover(none, sys, kSerial, true, HostKind::windows);
  EXPECT_EQ(t.error().message,
            "this build only supports USB-NCM discovery on Linux (on Windows the NIC address must "
            "be configured manually as administrator)");
  EXPECT_EQ(t.error().code, "deploy_no_board");
  // An explicit host is trimmed and accepted with no serial and no commands, on Windows too.
  t = discover(none, sys, "", true, HostKind::windows, "  10.9.9.1 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "10.9.9.1");
  EXPECT_TRUE(t->explicit_host);
  EXPECT_TRUE(none.calls().empty());
}

TEST(Discovery, ChosenLinkWithoutAnAddressNamesTheSubnet) {
  SysfsTree sys;
  sys.add("usb0", "1-4", "1-4:1.0", kSerial);
  ScriptedCommand ip;
  // usb0 has a USB parent but no address, and configure is false, so discovery reports the subnet
  // instead of setting it up.
  ip.on_prefix("ip -j -d addr show", {ok(R"([{"ifname":"usb0","parentbus":"usb","addr_info":[]}])")});
  ip.on_prefix("ip -j -d link show", {ok("[]")});
  auto t = discover(ip, sys, kSerial);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message,
            "usb0 has no IPv4 address yet: the host must first get an address on this NIC; the subnet derived from "
            "board serial ORX1F2E3D4C5B6A7980 is 10.61.123.0/24, and the board is at 10.61.123.1 (use board_host "
            "10.61.123.1 to specify it directly)");
}

TEST(InterfaceListing, AddressesPrefixesDriversAndRanking) {
  auto list = parse_host_interfaces(
      R"([{"ifname":" a ","addr_info":[{"family":"inet","local":"10.1.2.300"},{"family":"inet","local":"10.1.2"},
           {"family":"inet","local":"10.1.2.3.4"},{"family":"INET","local":"10.1.2.9"},{"family":"inet","local":"10.1.2.3"}]},
          {"ifname":"b","addr_info":[{"family":"inet","local":"192.168.0.7","prefixlen":40}]},
          {"ifname":"c","addr_info":[{"family":"inet","local":"192.168.0.7","prefixlen":0}]},
          {"ifname":"d","addr_info":[{"family":"inet","local":"192.168.0.7","prefixlen":-1},{"family":"inet","local":"010.0.0.1","prefixlen":16.5}]},
          {"ifname":""}, 5, {"ifname":"lo"}])",
      R"([{"ifname":"a","linkinfo":{"info_kind":"veth"}},{"ifname":"b","driver":" rndis_host ","linkinfo":{"info_kind":"x"}},
          {"ifname":"b","driver":"cdc_ether"},{"ifname":"c","driver":5}])");
  // The entry with an empty name, the bare number and lo are dropped, leaving four.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].interface_name, "a");
  ASSERT_EQ(list[0].addresses.size(), 1u);
  EXPECT_EQ(list[0].addresses[0].address, "10.1.2.3");
  EXPECT_EQ(list[0].addresses[0].prefix_len, 24);
  // With no driver field, a's driver comes from linkinfo.info_kind.
  EXPECT_EQ(list[0].driver, "veth");
  EXPECT_EQ(list[1].addresses[0].prefix_len, 32);
  // b has two link entries, and the expected driver is the second entry's cdc_ether.
  EXPECT_EQ(list[1].driver, "cdc_ether");
  EXPECT_EQ(list[2].addresses[0].prefix_len, 0);
  // A non-string driver gives an empty driver.
  EXPECT_EQ(list[2].driver, "");
  EXPECT_EQ(list[3].addresses[0].prefix_len, 24);
  EXPECT_EQ(list[3].addresses[1].prefix_len, 24);
  // An addr listing that is not an array gives no interfaces.
  EXPECT_TRUE(parse_host_interfaces("{}", "[]").empty());

  // Board address from the host's address and prefix.
  for (auto& iface : list) iface.serial = kSerial;
  auto target_of = [&](size_t i) { return board_target_from_interfaces({list[i]}, kSerial)->host; };
  EXPECT_EQ(target_of(1), "192.168.0.8");
  EXPECT_EQ(target_of(2), "0.0.0.1");
  list[1].addresses[0].address = "255.255.255.255";
  EXPECT_EQ(target_of(1), "0.0.0.0");

  // Rank: USB driver, then USB parent, then the name, then a first address in 10/8; equal keys keep order.
  HostInterface ncm{"eth9", "cdc_ncm", {{"192.168.9.2", 24}}, kSerial, false};
  // The last field marks a USB parent; only parent sets it.
  HostInterface parent{"eth8", "", {{"10.0.0.2", 24}}, kSerial, true};
  HostInterface named{"USB1", "", {{"10.0.0.2", 24}}, kSerial, false};
  HostInterface ten{"eth1", "", {{"10.0.0.2", 24}}, kSerial, false};
  HostInterface other{"eth0", "", {{"172.16.0.2", 24}}, kSerial, false};
  // Each call below drops the previous winner, so each rank level is shown winning over all the
  // lower ones.
  EXPECT_EQ(*choose_board_interface({other, ten, named, parent, ncm}, kSerial), 4u);
  EXPECT_EQ(*choose_board_interface({other, ten, named, parent}, kSerial), 3u);
  EXPECT_EQ(*choose_board_interface({other, ten, named}, kSerial), 2u);
  EXPECT_EQ(*choose_board_interface({other, ten}, kSerial), 1u);
  HostInterface twin = ten;
  // Two interfaces with equal keys resolve to the first.
  EXPECT_EQ(*choose_board_interface({ten, twin}, kSerial), 0u);
  // USB1 has no driver and no USB parent, so only its name makes it look like a board link.
  EXPECT_TRUE(looks_like_board_link(named));
  EXPECT_FALSE(looks_like_board_link(other));
  EXPECT_FALSE(first_ipv4_is_ten_net(other));
  EXPECT_EQ(describe_seen_interfaces({ncm, HostInterface{"x", "", {}, "", false}}),
            "eth9(ORX1F2E3D4C5B6A7980), x(no serial)");
}

TEST(Ipv4Text, FourDecimalPartsUpTo255) {
  // Surrounding spaces and leading zeros are accepted.
  for (const char* good : {"10.1.2.3", " 10.1.2.3 ", "010.001.002.003", "255.255.255.255", "0.0.0.0"})
    EXPECT_TRUE(is_ipv4_text(good)) << good;
  // Rejected: a part over 255, three or five parts, an empty part, a trailing dot, letters, four
  // digits, and the empty string.
  for (const char* bad : {"10.1.2.300", "10.1.2", "10.1.2.3.4", "10..2.3", "10.1.2.3.", "a.b.c.d", "1000.1.1.1", ""})
    EXPECT_FALSE(is_ipv4_text(bad)) << bad;
}

// ---- The host's address on the link. ----

const std::string kNoAddress = R"([{"ifname":"usb0","addr_info":[]}])";
// A lease of .150 in the board's subnet.
const std::string kLeased =
    R"([{"ifname":"usb0","addr_info":[{"family":"inet","local":"10.61.123.150","prefixlen":24}]}])";

TEST(HostLink, AnAddressAlreadyThereEndsAtOnce) {
  ScriptedCommand ip;
  FakeClock clock;
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kLeased)});
  // An empty result means success; an address already present needs one query and nothing more.
  EXPECT_FALSE(ensure_host_link_address("usb0", "10.61.123", HostKind::linux_host, ip, clock));
  EXPECT_EQ(ip.joined_calls(), (std::vector<std::string>{"ip -j -d addr show dev usb0"}));
}

TEST(HostLink, ALateLeaseIsPickedUpByTheWait) {
  ScriptedCommand ip;
  FakeClock clock;
  // The address stays missing through three queries and appears on the fourth.
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kNoAddress), ok(kNoAddress), ok(kNoAddress), ok(kLeased)});
  ip.on_prefix("nmcli device connect usb0", {ok("Device 'usb0' successfully activated.")});
  EXPECT_FALSE(ensure_host_link_address("usb0", "10.61.123", HostKind::linux_host, ip, clock));
  EXPECT_EQ(ip.joined_calls(), (std::vector<std::string>{"ip -j -d addr show dev usb0", "nmcli device connect usb0",
                                                         "ip -j -d addr show dev usb0", "ip -j -d addr show dev usb0",
                                                         "ip -j -d addr show dev usb0"}));
  // The nmcli connect call gets a 5 s limit.
  EXPECT_EQ(ip.timeouts()[1], 5.0);
  // Three queries follow the connect but the clock records one 1 s sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0}));
}

TEST(HostLink, NewProfileForTheStaticAddress) {
  ScriptedCommand ip;
  FakeClock clock;
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kNoAddress), ok(kNoAddress), ok(kLeased)});
  ip.on_prefix("nmcli device connect", {fail(10, "Error: Device 'usb0' not available.")});
  // Only a name that merely starts with the profile name is listed, and a new profile is added
  // rather than an old one modified.
  ip.on_prefix("nmcli -t -f NAME connection show", {ok("Wired connection 1\nvorn-stereo-ncm-old\n")});
  ip.on_prefix("nmcli connection add", {ok()});
  ip.on_prefix("nmcli connection up", {ok()});
  EXPECT_FALSE(ensure_host_link_address("usb0", "10.61.123", HostKind::linux_host, ip, clock));
  const auto calls = ip.calls();
  ASSERT_GE(calls.size(), 6u);
  // The static host address is .2 in the board's /24; the profile never becomes the default route,
  // turns IPv6 off and autoconnects at priority 100.
  EXPECT_EQ(calls[4], (std::vector<std::string>{"nmcli",
                                                "connection",
                                                "add",
                                                "type",
                                                "ethernet",
                                                "con-name",
                                                "vorn-stereo-ncm",
                                                "ifname",
                                                "usb0",
                                                "ipv4.method",
                                                "manual",
                                                "ipv4.addresses",
                                                "10.61.123.2/24",
                                                "ipv4.never-default",
                                                "yes",
                                                "ipv6.method",
                                                "disabled",
                                                "connection.autoconnect",
                                                "yes",
                                                "connection.autoconnect-priority",
                                                "100"}));
  EXPECT_EQ(calls[5], (std::vector<std::string>{"nmcli", "connection", "up", "vorn-stereo-ncm"}));
}

TEST(HostLink, EverythingFailsWithAThreeLineLog) {
  ScriptedCommand ip;
  FakeClock clock;
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kNoAddress)});
  ip.on_prefix("nmcli device connect", {fail(8)});
  // Here the profile name is listed exactly, so it is modified instead of added.
  ip.on_prefix("nmcli -t -f NAME connection show", {ok("vorn-stereo-ncm\n")});
  ip.on_prefix("nmcli connection modify", {fail(4, "Error: insufficient privileges.")});
  ip.on_prefix("ip addr add", {fail(2)});
  auto failure = ensure_host_link_address("usb0", "10.61.123", HostKind::linux_host, ip, clock);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message,
            "the host's usb0 did not get an IPv4 address: the board's udhcpd did not answer, and configuring "
            "10.61.123.2/24 automatically also failed (usually a permissions problem). Run as root: ip addr add "
            "10.61.123.2/24 dev usb0; or fix the board's NCM network and retry");
  EXPECT_EQ(failure->detail,
            "lease attempt: nmcli device connect usb0 returned 8\n"
            "nmcli connection modify vorn-stereo-ncm connection.interface-name usb0 ipv4.method manual ipv4.addresses "
            "10.61.123.2/24 returned 4: Error: insufficient privileges.\n"
            "ip addr add 10.61.123.2/24 dev usb0 returned 2: (no output)");
  // The lease step failed, so there was no 5 s wait; the direct address was watched for 5 s.
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{1.0, 1.0, 1.0, 1.0, 1.0}));
}

TEST(HostLink, ProfileWrittenButNoAddressStillTriesTheDirectOne) {
  ScriptedCommand ip;
  FakeClock clock;
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kNoAddress)});
  ip.on_prefix("nmcli device connect", {fail(8, "Error: NetworkManager is not running.")});
  // A failed profile listing is treated as no profile, so one is added.
  ip.on_prefix("nmcli -t -f NAME connection show", {fail(8)});
  ip.on_prefix("nmcli connection add", {ok()});
  ip.on_prefix("nmcli connection up", {fail(4)});
  ip.on_prefix("ip addr add", {fail(2, "RTNETLINK answers: Operation not permitted")});
  auto failure = ensure_host_link_address("usb0", "10.61.123", HostKind::linux_host, ip, clock);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->detail,
            "lease attempt: nmcli device connect usb0 returned 8 (Error: NetworkManager is not running.)\n"
            "nmcli connection up vorn-stereo-ncm returned 4: (no output)\n"
            "ip addr add 10.61.123.2/24 dev usb0 returned 2: RTNETLINK answers: Operation not permitted");
}

TEST(Discovery, ConfiguringTheHostThenListingAgain) {
  SysfsTree sys;
  sys.add("usb0", "1-4", "1-4:1.0", kSerial);
  ScriptedCommand ip;
  const std::string before = R"([{"ifname":"usb0","parentbus":"usb","addr_info":[]}])";
  const std::string after =
      R"([{"ifname":"usb0","parentbus":"usb","addr_info":[{"family":"inet","local":"10.61.123.2","prefixlen":24}]}])";
  // This more specific rule must come before the general addr rule, which would otherwise answer
  // the per-device check as well.
  ip.on_prefix("ip -j -d addr show dev usb0", {ok(kNoAddress), ok(kNoAddress), ok(kLeased)});
  // The first listing shows usb0 without an address and the relisting after configuring shows .2.
  ip.on_prefix("ip -j -d addr show", {ok(before), ok(after)});
  ip.on_prefix("ip -j -d link show", {ok("[]")});
  ip.on_prefix("nmcli device connect", {ok()});
  auto t = discover(ip, sys, kSerial, true);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->host, "10.61.123.1");
  // The host address comes from the relisting, not from the .150 the link check saw.
  EXPECT_EQ(t->host_address, "10.61.123.2");

  // Not allowed to configure: the address-less link is reported, nothing is set up.
  ScriptedCommand plan;
  plan.on_prefix("ip -j -d addr show", {ok(before)});
  plan.on_prefix("ip -j -d link show", {ok("[]")});
  t = discover(plan, sys, kSerial, false);
  ASSERT_FALSE(t);
  // Without configuring, only the two listings run before the refusal.
  EXPECT_EQ(plan.calls().size(), 2u);
}

}  // namespace
}  // namespace orx::station::deploy
