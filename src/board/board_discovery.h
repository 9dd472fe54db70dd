// Finding the board on a Linux host: the host's network interfaces from `ip -j`, the USB serial behind each
// from sysfs, the link of the calibrated camera's board, and the board address on it (the first address of
// the host's network there). When allowed, the host is first given an address on the link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "board/command_runner.h"
#include "board/board_types.h"

namespace orx::board {

struct InterfaceAddress {
  std::string address;
  std::uint8_t prefix_len = 24;
};

struct HostInterface {
  std::string interface_name;
  std::string driver;
  std::vector<InterfaceAddress> addresses;
  std::string serial;
  bool usb_parent = false;
};

// The board's address. A non-blank `board_host` is taken as it is (nothing runs). Otherwise only a link
// whose USB serial equals `camera_serial` is used; `configure` allows giving the host an address on it.
Result<BoardTarget> discover_board_target(HostKind host_kind, const LocalCommand& runner, const FileReader& files,
                                          const std::filesystem::path& net_class_root, std::string_view board_host,
                                          bool configure, const Clock& clock, std::string_view camera_serial);

// ---- The steps, exposed for tests and for the host link set-up. ----

bool is_ipv4_text(std::string_view text);
// The address listing and the link listing (standard output of each), or a `deploy_no_board` error.
Result<std::pair<std::string, std::string>> list_host_interfaces(HostKind host_kind, const LocalCommand& runner);
std::vector<HostInterface> parse_host_interfaces(std::string_view addr_json, std::string_view link_json);
void read_interface_serials(std::vector<HostInterface>& interfaces, const FileReader& files,
                            const std::filesystem::path& net_class_root);

using RankKey = std::tuple<bool, bool, bool, bool, std::string>;
RankKey interface_rank_key(const HostInterface& iface);
bool first_ipv4_is_ten_net(const HostInterface& iface);
bool looks_like_board_link(const HostInterface& iface);
std::string describe_seen_interfaces(const std::vector<HostInterface>& interfaces);

// The interface of the camera's board link: among the interfaces whose serial equals `camera_serial`
// (case-insensitive), one with an IPv4 address before one without, then the smallest rank key.
std::optional<size_t> choose_board_interface(const std::vector<HostInterface>& interfaces,
                                             std::string_view camera_serial);
Result<BoardTarget> board_target_from_interfaces(const std::vector<HostInterface>& interfaces,
                                                 std::string_view camera_serial);

// ---- The host's address on the board link (NetworkManager, then the ip tool). ----

inline constexpr std::string_view kLinkProfile = "vorn-stereo-ncm";

struct LinkFailure {
  std::string message;
  std::string detail;
};

// Nothing when the interface holds an IPv4 address at the end, the failure otherwise.
std::optional<LinkFailure> ensure_host_link_address(std::string_view interface_name, std::string_view subnet,
                                                    HostKind host_kind, const LocalCommand& runner, const Clock& clock);
std::string interface_ipv4_address(std::string_view interface_name, const LocalCommand& runner);

}  // namespace orx::board