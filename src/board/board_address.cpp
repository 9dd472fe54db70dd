// The board's subnet from the camera serial (SHA-512 of a fixed text, two digest bytes folded into octets
// that are never 255), the operator's board address check and the deploy stamp.
#include "board/board_address.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "base/text.h"
#include "base/utf8.h"

namespace orx::board {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The serial is trimmed of Unicode white space, then must be "ORX" in capitals followed by exactly
// 16 hex digits of either case, 19 bytes in all.
bool is_canonical_serial(std::string_view serial) {
  std::string_view s = base::trim_unicode_space(serial);
  if (s.size() < 3 || s.substr(0, 3) != "ORX" || s.size() != 19) return false;
  for (char c : s.substr(3))
    if (!is_hex(c)) return false;
  return true;
}

Result<std::string> board_subnet_from_serial(std::string_view serial) {
  std::string_view s = base::trim_unicode_space(serial);
  if (!is_canonical_serial(s))
    return DeployError::untouched(
        "deploy_no_board",
        fmt::format("not a canonical device serial number: {} (should be ORX plus 16 hex characters)",
                    base::echo_plain(s)));
  // Hex letters are lowered before hashing, so serials differing only in hex case give one subnet;
  // the newline is part of the hashed text.
  std::string text = "ax_uid: 0x";
  for (char c : s.substr(3)) text.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  text.push_back('\n');

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha512(), nullptr);
  const unsigned x = digest[0], y = digest[1];
  // Only the first two digest bytes are used; b0 is y plus one, so it is never 0, and y of 255
  // stays 255 until mapped to 254 below.
  const unsigned b0 = y == 255 ? 255 : y + 1;
  // j is moved off b0 by one when they are equal: with x 5 and y 4, b0 is 5 and j is 6, giving
  // 10.6.5.
  const unsigned j = x == b0 ? (x + 1) % 256 : x;
  // Neither octet is ever 255: with x and y both 255, b0 is 255, j wraps to 0, and the result is
  // 10.0.254.
  const unsigned a = j == 255 ? 253 : j;
  const unsigned b = b0 == 255 ? 254 : b0;
  return fmt::format("10.{}.{}", a, b);
}

namespace {

bool is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string describe_byte(unsigned char c) {
  if (c >= 0x80) return "a byte that is not ASCII";
  return fmt::format("\"{}\"", static_cast<char>(c));
}

}  // namespace

// Returns the first problem found as a sentence, or nullopt for an acceptable [user@]host.
std::optional<std::string> board_host_problem(std::string_view host) {
  if (host.empty()) return "the address is empty";
  // Checked first, so that a text of any length is answered by its length alone.
  const auto at_sign = host.find('@');
  const std::string_view host_name = at_sign == std::string_view::npos ? host : host.substr(at_sign + 1);
  // The host name is everything after the first "@", or the whole text without one.
  if (host_name.size() > kMaxHostNameBytes)
    return fmt::format("its host name has {} bytes, more than the {} a host name can have", host_name.size(),
                       kMaxHostNameBytes);
  // The position of the first "@" is the user name's length.
  if (at_sign != std::string_view::npos && at_sign > kMaxUserNameBytes)
    return fmt::format("its user name has {} bytes, more than the {} a user name can have", at_sign, kMaxUserNameBytes);
  for (unsigned char c : host) {
    // Tab through carriage return are reported as white space before the wider control check sees
    // them.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return "it contains white space";
    if (c < 0x20 || c == 0x7F) return "it contains a control character";
    if (c == ':') return "it contains \":\" (a port or an IPv6 address cannot be given here)";
  }
  std::string_view user, name = host;
  if (auto at = host.find('@'); at != std::string_view::npos) {
    user = host.substr(0, at);
    name = host.substr(at + 1);
    if (user.empty()) return "the user before \"@\" is empty";
    // Only the first "@" splits; a second one in the host part is refused.
    if (name.find('@') != std::string_view::npos) return "it contains more than one \"@\" (the form is [user@]host)";
  }
  if (name.empty()) return "the host after \"@\" is empty";
  // A leading "-" is refused both on the whole text and on the part after "@", as in "root@-x".
  if (host.front() == '-' || name.front() == '-') return "it begins with \"-\"";
  // "@" is skipped here since its placement was checked above; every other byte must be a name
  // character.
  for (unsigned char c : host)
    if (c != '@' && !is_name_char(c))
      return fmt::format(
          "it contains {} (only ASCII letters, digits, \".\", \"_\" and \"-\" may name the user and "
          "the host)",
          describe_byte(c));
  return std::nullopt;
}

std::optional<std::string> backup_folder_problem(std::string_view dir, std::string_view backup_base) {
  std::string_view path = dir;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  while (backup_base.size() > 1 && backup_base.back() == '/') backup_base.remove_suffix(1);
  // Trailing slashes are dropped but "/" stays; base "/data/" gives the prefix
  // "/data/calib-backup-", base "/" gives "/calib-backup-".
  const std::string own = fmt::format("{}/calib-backup-", backup_base == "/" ? "" : backup_base);
  std::string_view rest;
  for (std::string_view prefix : {std::string_view(own), std::string_view("/opt/dravolune-q218/calibration.bak-")})
    if (path.starts_with(prefix) && path.size() > prefix.size()) rest = path.substr(prefix.size());
  if (rest.empty() || !backup_base.starts_with('/'))
    return fmt::format(
        "{} is not a calibration backup of the board (expected {}* or "
        "/opt/dravolune-q218/calibration.bak-*)",
        base::echo_plain(dir, base::kPathEchoShown), own);
  // Name characters exclude "/", so a backup must sit directly in its folder; "." is allowed,
  // hence the separate ".." check.
  for (unsigned char c : rest)
    if (!is_name_char(c))
      return fmt::format("{} is not a calibration backup of the board (unexpected characters in its name)",
                         base::echo_plain(dir, base::kPathEchoShown));
  if (rest.find("..") != std::string_view::npos)
    return fmt::format("{} is not a calibration backup of the board (unexpected characters in its name)",
                       base::echo_plain(dir, base::kPathEchoShown));
  return std::nullopt;
}

BackupFolder backup_folder(std::string_view text, std::string_view backup_base) {
  // A text containing "/" is checked as a full path and returned as given.
  if (text.find('/') != std::string_view::npos) return {std::string(text), backup_folder_problem(text, backup_base)};
  while (backup_base.size() > 1 && backup_base.back() == '/') backup_base.remove_suffix(1);
  // A bare name is resolved: calibration.bak-* into the fixed calibration folder, anything else
  // under backup_base, so "calib-backup-x" with base "/data" becomes "/data/calib-backup-x".
  const std::string path = text.starts_with("calibration.bak-")
                               ? fmt::format("/opt/dravolune-q218/{}", text)
                               : fmt::format("{}/{}", backup_base == "/" ? "" : backup_base, text);
  // The resolved path is returned even with a problem, whose message speaks of the name the caller
  // typed.
  if (backup_folder_problem(path, backup_base))
    return {path, fmt::format("{} is not the name of a calibration backup of the board (expected calib-backup-* or "
                              "calibration.bak-*, as the backup list names them, or the backup's full path)",
                              base::echo_plain(text, base::kPathEchoShown))};
  return {path, std::nullopt};
}

std::string ssh_target(std::string_view host) {
  std::string_view h = base::trim(host);
  if (h.empty()) return {};
  // A target that already names a user is kept; otherwise root is the user, so "board" becomes
  // "root@board", and blank text gives an empty target.
  if (h.find('@') != std::string_view::npos) return std::string(h);
  return fmt::format("root@{}", h);
}

std::string deploy_stamp(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A time before the epoch is clamped to it; the stamp is UTC in the form YYYYMMDD-HHMMSS.
  if (secs < 0) secs = 0;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace orx::board
