// Names of the board: the canonical camera serial, the private subnet the board and the host derive from
// it, the check an operator-given board address must pass before it reaches ssh, and the stamp that names
// staging and backup folders.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "board/board_types.h"

namespace orx::board {

// "ORX" and 16 hexadecimal digits (either case) after trimming.
bool is_canonical_serial(std::string_view serial);

// "10.a.b" for a canonical serial; a `deploy_no_board` error otherwise.
Result<std::string> board_subnet_from_serial(std::string_view serial);

// Why a board address given by the operator cannot be used as an ssh destination, or nothing when it
// can: the form is [user@]host with the user and the host made of ASCII letters, digits, ".", "_" and "-",
// neither beginning with "-". Nothing else (no "/", "[", quote, "$", "%", ":" or non-ASCII byte) can then
// reach scp's operand parsing, ssh's configuration tokens or a rollback hint's JSON.
// A host name longer than kMaxHostNameBytes or a user longer than kMaxUserNameBytes is refused too: no system
// resolves or logs in such a name, and a refusal then names the address by its beginning and its length.
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxUserNameBytes = 255;
std::optional<std::string> board_host_problem(std::string_view host);

// Why `dir` cannot name a calibration backup on the board, or nothing when it can: an absolute path
// "<backup_base>/calib-backup-<name>" or "/opt/dravolune-q218/calibration.bak-<name>", the name made of
// ASCII letters, digits, ".", "_" and "-" without "..". A trailing "/" is allowed.
std::optional<std::string> backup_folder_problem(std::string_view dir, std::string_view backup_base = "/root");

// A backup as the operator may name it: its full path (as above), or its folder name alone, as the
// backup list and the deploy log show it ("calib-backup-<name>" stands in `backup_base`,
// "calibration.bak-<name>" in /opt/dravolune-q218). `path` is the full path; `problem` says why the text
// names no backup. A name is never a path: "/", ".." and any other character are refused, not resolved.
struct BackupFolder {
  std::string path;
  std::optional<std::string> problem;
};
BackupFolder backup_folder(std::string_view text, std::string_view backup_base = "/root");

// The ssh target for a board host: the host itself when it names a user, "root@<host>" otherwise; empty
// for an empty host.
std::string ssh_target(std::string_view host);

// The current UTC time as "YYYYMMDD-HHMMSS"; a time before 1970 counts as 1970-01-01 00:00:00.
std::string deploy_stamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// An example board address for messages: the board of a made-up serial's subnet.
inline constexpr std::string_view kExampleBoardAddress = "10.61.123.1";

}  // namespace orx::board