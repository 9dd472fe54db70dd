// Names of the board: the canonical camera serial, the private subnet the board and the host derive from
// it, the check an operator-given board address must pass before it reaches ssh, and the stamp that names
// staging and backup folders.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "station/deploy/deploy_types.h"

namespace orx::station::deploy {

// "ORX" and 16 hexadecimal digits (either case) after trimming.
bool is_canonical_serial(std::string_view serial);

// "10.a.b" for a canonical serial; a `deploy_no_board` error otherwise.
Result<std::string> board_subnet_from_serial(std::string_view serial);

// Why a board address given by the operator cannot be used as an ssh destination, or nothing when it
// can: the form is [user@]host, with no leading "-" in either part, no white space, no ":" and no
// control characters.
std::optional<std::string> board_host_problem(std::string_view host);

// The current UTC time as "YYYYMMDD-HHMMSS"; a time before 1970 counts as 1970-01-01 00:00:00.
std::string deploy_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An example board address for messages: the board of a made-up serial's subnet.
inline constexpr std::string_view kExampleBoardAddress = "10.61.123.1";

}  // namespace orx::station::deploy