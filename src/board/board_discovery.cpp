// Board discovery over the USB network link. Unexpected JSON never fails discovery: it only yields fewer
// interfaces or no drivers, and the failure then surfaces as one of the "no NIC" messages.
#include "board/board_discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "board/board_address.h"

namespace orx::board {
namespace {

using Json = nlohmann::json;

// Every discovery failure goes through here, so each one carries the code "deploy_no_board" and is
// reported as leaving the board untouched.
DeployError no_board(std::string message, std::string detail = {}) {
  return DeployError::untouched("deploy_no_board", std::move(message), std::move(detail));
}

// Lowers ASCII letters only and leaves every other byte as it is, so the comparisons below do not
// depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Yields the trimmed string, or empty when the key is missing or holds no string; callers treat
// empty as absent, so an element without "ifname" is skipped.
std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string(trim(it->get_ref<const std::string&>())) : std::string();
}

bool is_usb_driver(std::string_view driver) {
  std::string d = lower(driver);
  return d == "cdc_ncm" || d == "cdc_ether" || d == "rndis_host";
}

bool usb_like_name(std::string_view name) {
  std::string n = lower(name);
  return n.starts_with("enx") || n.starts_with("usb");
}

// For interfaces built by parse_host_interfaces every stored address already passed is_ipv4_text,
// so there this means "has any address".
bool has_ipv4(const HostInterface& iface) {
  return std::any_of(iface.addresses.begin(), iface.addresses.end(),
                     [](const InterfaceAddress& a) { return is_ipv4_text(a.address); });
}

// Joins without quoting, so the result is only for messages and logs, never run.
std::string join_args(const std::vector<std::string>& argv) {
  return fmt::format("{}", fmt::join(argv, " "));
}

// Lists, parses and reads serials in one go; called once at the start and again after the host was
// given an address, so the second pass sees that address. Only a failing `ip` command is an error
// here: bad JSON just yields fewer interfaces.
Result<std::vector<HostInterface>> relist_host_interfaces(HostKind host_kind, const LocalCommand& runner,
                                                          const FileReader& files,
                                                          const std::filesystem::path& net_class_root) {
  auto listed = list_host_interfaces(host_kind, runner);
  if (!listed) return listed.error();
  auto interfaces = parse_host_interfaces(listed->first, listed->second);
  read_interface_serials(interfaces, files, net_class_root);
  return interfaces;
}

// Only `host` (trimmed) and `explicit_host` are set; interface, serial, driver and host address
// stay empty and prefix_len stays 0.
BoardTarget explicit_target(std::string_view board_host) {
  BoardTarget t;
  t.host = std::string(trim(board_host));
  t.explicit_host = true;
  return t;
}

}  // namespace

bool is_ipv4_text(std::string_view text) {
  text = trim(text);
  int parts = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The three-digit limit also keeps `value` at most 999, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "1.2.3.4.5" gets here with parts 5 and is refused.
  return parts == 4;
}

Result<std::pair<std::string, std::string>> list_host_interfaces(HostKind host_kind, const LocalCommand& runner) {
  if (host_kind != HostKind::linux_host)
    return no_board(
        "this build only supports USB-NCM discovery on Linux (on Windows the NIC address must be configured "
        "manually as administrator)");
  std::string texts[2];
  // parse_host_interfaces reads addresses and the parent bus from the first listing and drivers
  // from the second.
  const std::vector<std::string> commands[2] = {{"ip", "-j", "-d", "addr", "show"}, {"ip", "-j", "-d", "link", "show"}};
  for (int i = 0; i < 2; ++i) {
    CommandOutput out = runner.run(commands[i], 10.0);
    // Any non-zero status fails the whole discovery, with the command and its output in the
    // message.
    if (out.status != 0)
      return no_board(fmt::format("USB NIC lookup failed: {} returned {} ({})", join_args(commands[i]), out.status,
                                  output_summary(out)));
    texts[i] = std::move(out.stdout_text);
  }
  return std::make_pair(std::move(texts[0]), std::move(texts[1]));
}

// An unparseable or non-array address listing gives no interfaces; an unusable link listing only
// leaves drivers empty. Loopback "lo" and unnamed elements are skipped.
std::vector<HostInterface> parse_host_interfaces(std::string_view addr_json, std::string_view link_json) {
  std::vector<HostInterface> interfaces;
  Json addr = Json::parse(addr_json, nullptr, false);
  if (addr.is_discarded() || !addr.is_array()) return interfaces;
  for (const Json& element : addr) {
    if (!element.is_object()) continue;
    HostInterface iface;
    iface.interface_name = string_member(element, "ifname");
    if (iface.interface_name.empty() || iface.interface_name == "lo") continue;
    auto info = element.find("addr_info");
    if (info != element.end() && info->is_array()) {
      for (const Json& a : *info) {
        if (!a.is_object()) continue;
        auto family = a.find("family");
        // Only "inet" entries are kept, in listing order, so addresses.front() is the first IPv4
        // address the listing shows.
        if (family == a.end() || !family->is_string() || family->get_ref<const std::string&>() != "inet") continue;
        auto local = a.find("local");
        std::string text = local != a.end() && local->is_string() ? local->get<std::string>() : std::string();
        if (!is_ipv4_text(text)) continue;
        // A missing, non-numeric or negative prefix counts as 24; larger ones are clamped, so 40
        // becomes 32.
        std::uint8_t prefix = 24;
        auto p = a.find("prefixlen");
        if (p != a.end()) {
          if (p->is_number_unsigned())
            prefix = static_cast<std::uint8_t>(std::min<std::uint64_t>(p->get<std::uint64_t>(), 32));
          else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
            prefix = static_cast<std::uint8_t>(std::min<std::int64_t>(p->get<std::int64_t>(), 32));
        }
        iface.addresses.push_back({text, prefix});
      }
    }
    auto bus = element.find("parentbus");
    // True only for a "parentbus" string equal to "usb" in any case.
    iface.usb_parent = bus != element.end() && bus->is_string() && lower(bus->get_ref<const std::string&>()) == "usb";
    interfaces.push_back(std::move(iface));
  }

  // Keyed by interface name; a name listed twice keeps its last driver.
  std::map<std::string, std::string> drivers;
  Json link = Json::parse(link_json, nullptr, false);
  if (!link.is_discarded() && link.is_array()) {
    for (const Json& element : link) {
      if (!element.is_object()) continue;
      std::string name = string_member(element, "ifname");
      std::string kind;
      auto info = element.find("linkinfo");
      if (info != element.end() && info->is_object()) kind = string_member(*info, "info_kind");
      auto d = element.find("driver");
      // A string "driver" member wins over linkinfo's "info_kind"; a driver string that is blank
      // after trimming gives an empty driver and does not fall back to the kind.
      std::string driver = d != element.end() && d->is_string() ? string_member(element, "driver") : kind;
      if (!name.empty() && !driver.empty()) drivers[name] = driver;
    }
  }
  // Only interfaces from the address listing get a driver; names only in the link listing are
  // dropped.
  for (auto& iface : interfaces)
    if (auto it = drivers.find(iface.interface_name); it != drivers.end()) iface.driver = it->second;
  return interfaces;
}

void read_interface_serials(std::vector<HostInterface>& interfaces, const FileReader& files,
                            const std::filesystem::path& net_class_root) {
  for (auto& iface : interfaces) {
    // The ".." is resolved by the file system when the file is read, so it steps up from wherever
    // the "device" entry leads. A missing file gives an empty serial.
    auto path = net_class_root / iface.interface_name / "device" / ".." / "serial";
    iface.serial = std::string(trim(files.read_text_or_empty(path)));
  }
}

bool first_ipv4_is_ten_net(const HostInterface& iface) {
  for (const auto& a : iface.addresses)
    if (is_ipv4_text(a.address)) return a.address.starts_with("10.");
  return false;
}

// Tuples compare member by member and false sorts before true, so each negated flag puts
// interfaces having the property first: USB driver, then USB parent bus, then USB-like name, then
// a 10.x first address, then the lowercased name as the tie-break.
RankKey interface_rank_key(const HostInterface& iface) {
  return {!is_usb_driver(iface.driver), !iface.usb_parent, !usb_like_name(iface.interface_name),
          !first_ipv4_is_ten_net(iface), lower(iface.interface_name)};
}

// True only when an IPv4 address is present and at least one of the three USB signs holds.
bool looks_like_board_link(const HostInterface& iface) {
  return has_ipv4(iface) && (is_usb_driver(iface.driver) || iface.usb_parent || usb_like_name(iface.interface_name));
}

// Produces "name(serial)" entries joined by ", ", with "no serial" for an empty one, for error
// details.
std::string describe_seen_interfaces(const std::vector<HostInterface>& interfaces) {
  std::vector<std::string> parts;
  for (const auto& i : interfaces)
    parts.push_back(fmt::format("{}({})", i.interface_name, i.serial.empty() ? "no serial" : i.serial));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::optional<size_t> choose_board_interface(const std::vector<HostInterface>& interfaces,
                                             std::string_view camera_serial) {
  // The interface serial must be canonical and equal this trimmed value ignoring case, so a
  // non-canonical camera serial matches nothing.
  const std::string_view wanted = trim(camera_serial);
  std::optional<size_t> best;
  auto key = [&](size_t i) { return std::make_pair(!has_ipv4(interfaces[i]), interface_rank_key(interfaces[i])); };
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const auto& iface = interfaces[i];
    if (!is_canonical_serial(iface.serial) || !base::equals_ignoring_ascii_case(trim(iface.serial), wanted)) continue;
    // Replaces only on a strictly smaller key, so of two equal candidates the earlier index stays.
    if (!best || key(i) < key(*best)) best = i;
  }
  return best;
}

Result<BoardTarget> board_target_from_interfaces(const std::vector<HostInterface>& interfaces,
                                                 std::string_view camera_serial) {
  auto chosen = choose_board_interface(interfaces, camera_serial);
  if (!chosen) {
    // An empty list gets the plug-in advice; a non-empty list without a match names the interfaces
    // seen in the detail.
    if (interfaces.empty())
      return no_board(
          "no USB NIC found: plug in the board's USB cable and confirm the board enumerates as a USB NIC "
          "(cdc_ncm/enx* on Linux)");
    return no_board(fmt::format("no USB NIC of camera {} found: plug in that camera's board, or specify the "
                                "board address directly with board_host",
                                trim(camera_serial)),
                    fmt::format("interfaces seen: {}", describe_seen_interfaces(interfaces)));
  }
  const HostInterface& iface = interfaces[*chosen];
  // The chosen serial is canonical (choose_board_interface requires it), so the subnet hint can be
  // derived; the error branch only passes on a refusal.
  if (iface.addresses.empty()) {
    std::string hint;
    std::string_view serial = trim(iface.serial);
    auto subnet = board_subnet_from_serial(serial);
    if (!subnet) return subnet.error();
    hint = fmt::format(
        "; the subnet derived from board serial {0} is {1}.0/24, and the board is at {1}.1 (use board_host {1}.1 "
        "to specify it directly)",
        serial, *subnet);
    return no_board(fmt::format("{} has no IPv4 address yet: the host must first get an address on this NIC{}",
                                iface.interface_name, hint));
  }
  const InterfaceAddress& first = iface.addresses.front();
  // Reads the first address into a 32-bit value without checks, relying on it having passed
  // is_ipv4_text in parse_host_interfaces; for the last part `dot` is npos and substr runs to the
  // end.
  std::uint32_t v = 0;
  {
    std::string_view text = trim(first.address);
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      size_t dot = text.find('.', start);
      std::string_view part = text.substr(start, dot - start);
      std::uint32_t octet = 0;
      for (char c : part) octet = octet * 10 + static_cast<std::uint32_t>(c - '0');
      v = (v << 8) | octet;
      start = dot + 1;
    }
  }
  const unsigned p = first.prefix_len;
  std::uint32_t board;
  // A shift by 32 is undefined for a 32-bit value, so prefix 0 is taken out and gives 0.0.0.1.
  if (p == 0)
    board = 1;
  else {
    std::uint32_t mask = p >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - p)) - 1u);
    board = (v & mask) + 1u;
  }
  BoardTarget t;
  // Splits the value back into four octets, most significant first.
  t.host = fmt::format("{}.{}.{}.{}", board >> 24, (board >> 16) & 0xFF, (board >> 8) & 0xFF, board & 0xFF);
  t.interface = iface.interface_name;
  t.host_address = first.address;
  t.driver = iface.driver;
  t.serial = std::string(trim(iface.serial));
  t.explicit_host = false;
  t.prefix_len = static_cast<std::uint8_t>(p);
  return t;
}

Result<BoardTarget> discover_board_target(HostKind host_kind, const LocalCommand& runner, const FileReader& files,
                                          const std::filesystem::path& net_class_root, std::string_view board_host,
                                          bool configure, const Clock& clock, std::string_view camera_serial) {
  // A non-blank board_host returns before anything runs, so no listing is made and the host kind
  // is not checked.
  if (!trim(board_host).empty()) return explicit_target(board_host);
  auto interfaces = relist_host_interfaces(host_kind, runner, files, net_class_root);
  if (!interfaces) return interfaces.error();
  // Without the calibrated camera's serial the link of its board cannot be told from any other USB
  // network device, and guessing would deploy to an uncertain machine.
  if (!is_canonical_serial(camera_serial))
    return no_board(
        "the serial number of the calibrated camera is not known, so its board link cannot be told apart from "
        "other USB network devices: specify board_host explicitly",
        fmt::format("interfaces seen: {}", describe_seen_interfaces(*interfaces)));
  // Configuration only happens for a matched interface with no IPv4 address; with no match nothing
  // is changed and the no-match error follows.
  if (configure) {
    auto chosen = choose_board_interface(*interfaces, camera_serial);
    if (chosen) {
      const HostInterface& iface = (*interfaces)[*chosen];
      if (!has_ipv4(iface) && is_canonical_serial(iface.serial)) {
        auto subnet = board_subnet_from_serial(iface.serial);
        if (!subnet) return subnet.error();
        // A link failure keeps its message and detail but becomes a "deploy_no_board" error.
        if (auto failure = ensure_host_link_address(iface.interface_name, *subnet, host_kind, runner, clock))
          return no_board(failure->message, failure->detail);
        // Listed again so that board_target_from_interfaces works from the address just obtained.
        interfaces = relist_host_interfaces(host_kind, runner, files, net_class_root);
        if (!interfaces) return interfaces.error();
      }
    }
  }
  return board_target_from_interfaces(*interfaces, camera_serial);
}

// ---- Host address on the board link. ----

std::string interface_ipv4_address(std::string_view interface_name, const LocalCommand& runner) {
  // Passing "[]" as the link listing leaves drivers empty; the answer is the first address of the
  // first interface that has one, or empty when the command fails or none exists.
  CommandOutput out = runner.run({"ip", "-j", "-d", "addr", "show", "dev", std::string(interface_name)}, 10.0);
  if (out.status != 0) return {};
  for (const auto& iface : parse_host_interfaces(out.stdout_text, "[]"))
    if (!iface.addresses.empty()) return iface.addresses.front().address;
  return {};
}

namespace {

// Polls at least once, then once per second until an address appears or the clock passes the
// deadline; empty means none appeared.
std::string wait_for_interface_ipv4(std::string_view interface_name, const Clock& clock, const LocalCommand& runner,
                                    double seconds) {
  const auto deadline = add_seconds(clock.now(), seconds);
  for (;;) {
    std::string address = interface_ipv4_address(interface_name, runner);
    if (!address.empty()) return address;
    if (clock.now() >= deadline) return {};
    clock.sleep(1.0);
  }
}

// Appends one line per failed step, so the detail ends up recording every attempt in order.
std::string log_failure(const std::string& log, const std::vector<std::string>& argv, const CommandOutput& out) {
  return fmt::format("{}\n{} returned {}: {}", log, join_args(argv), out.status, output_summary(out));
}

}  // namespace

std::optional<LinkFailure> ensure_host_link_address(std::string_view interface_name, std::string_view subnet,
                                                    HostKind /*host_kind*/, const LocalCommand& runner,
                                                    const Clock& clock) {
  const std::string ifname(interface_name);
  const std::string name(kLinkProfile);
  const std::string cidr = fmt::format("{}/{}", fmt::format("{}.{}", subnet, 2), 24);

  if (!interface_ipv4_address(ifname, runner).empty()) return std::nullopt;

  const std::vector<std::string> lease = {"nmcli", "device", "connect", ifname};
  CommandOutput lease_out = runner.run(lease, 5.0);
  // Checked whatever the connect returned; a later wait is spent only when the connect reported
  // success.
  if (!interface_ipv4_address(ifname, runner).empty()) return std::nullopt;
  if (lease_out.status == 0 && !wait_for_interface_ipv4(ifname, clock, runner, 5.0).empty()) return std::nullopt;

  std::string log = fmt::format("lease attempt: {} returned {}", join_args(lease), lease_out.status);
  // Adds the output only when there was some.
  if (std::string summary = output_summary(lease_out); summary != "(no output)")
    log = fmt::format("{} ({})", log, summary);

  // The listing's status is not looked at: an empty or failed listing leaves `exists` false, and
  // the profile is then added.
  CommandOutput listing = runner.run({"nmcli", "-t", "-f", "NAME", "connection", "show"}, 10.0);
  bool exists = false;
  {
    std::string_view rest = listing.stdout_text;
    const char* ws = " \t\n\r\f\v";
    while (!rest.empty()) {
      auto b = rest.find_first_not_of(ws);
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(ws);
      // A profile exists only when a whitespace-separated token equals the profile name exactly.
      if (rest.substr(0, e) == name) exists = true;
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    }
  }
  // An existing profile only gets its interface and manual address replaced; never-default,
  // disabled IPv6 and the autoconnect settings are set only when the profile is created.
  const std::vector<std::string> profile = exists
                                               ? std::vector<std::string>{"nmcli",
                                                                          "connection",
                                                                          "modify",
                                                                          name,
                                                                          "connection.interface-name",
                                                                          ifname,
                                                                          "ipv4.method",
                                                                          "manual",
                                                                          "ipv4.addresses",
                                                                          cidr}
                                               : std::vector<std::string>{"nmcli",    "connection",
                                                                          "add",      "type",
                                                                          "ethernet", "con-name",
                                                                          name,       "ifname",
                                                                          ifname,     "ipv4.method",
                                                                          "manual",   "ipv4.addresses",
                                                                          cidr,       "ipv4.never-default",
                                                                          "yes",      "ipv6.method",
                                                                          "disabled", "connection.autoconnect",
                                                                          "yes",      "connection.autoconnect-priority",
                                                                          "100"};
  CommandOutput profile_out = runner.run(profile, 15.0);
  // When the profile cannot be written, bringing it up is skipped and the direct address is tried
  // next.
  if (profile_out.status != 0) {
    log = log_failure(log, profile, profile_out);
  } else {
    const std::vector<std::string> up = {"nmcli", "connection", "up", name};
    CommandOutput up_out = runner.run(up, 15.0);
    // The wait runs whatever `up` returned, since the address is what counts.
    if (!wait_for_interface_ipv4(ifname, clock, runner, 10.0).empty()) return std::nullopt;
    log = log_failure(log, up, up_out);
  }

  // The last attempt adds the address directly, then polls for up to five more seconds.
  const std::vector<std::string> direct = {"ip", "addr", "add", cidr, "dev", ifname};
  CommandOutput direct_out = runner.run(direct, 10.0);
  const auto deadline = add_seconds(clock.now(), 5.0);
  for (;;) {
    if (!interface_ipv4_address(ifname, runner).empty()) return std::nullopt;
    if (clock.now() >= deadline) break;
    clock.sleep(1.0);
  }
  // The message gives the command to run by hand; the detail carries the log of every attempt.
  return LinkFailure{
      fmt::format("the host's {} did not get an IPv4 address: the board's udhcpd did not answer, and configuring {} "
                  "automatically also failed (usually a permissions problem). Run as root: {}; or fix the board's NCM "
                  "network and retry",
                  ifname, cidr, join_args(direct)),
      log_failure(log, direct, direct_out)};
}

}  // namespace orx::board
