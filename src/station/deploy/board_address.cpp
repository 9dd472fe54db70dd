// The board's subnet from the camera serial (SHA-512 of a fixed text, two digest bytes folded into octets
// that are never 255), the operator's board address check and the deploy stamp.
#include "station/deploy/board_address.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <array>
#include <ctime>

namespace orx::station::deploy {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Works on a view, so the result points into the caller's text and is valid only as long as that
// text is.
std::string_view trim_unicode(std::string_view text) {
  // The ASCII white space plus the multi-byte spaces a pasted serial may carry (NBSP, the U+2000 block,
  // line and paragraph separators, ideographic space).
  auto strip_front = [](std::string_view& t) {
    // Each pass removes one leading space of one, two or three bytes and starts over, so runs of
    // mixed spaces all go. The loop returns at the first position that matches none of the forms.
    for (;;) {
      if (!t.empty() && (t[0] == ' ' || (t[0] >= '\t' && t[0] <= '\r'))) {
        t.remove_prefix(1);
        continue;
      }
      if (t.starts_with("\xC2\xA0") || t.starts_with("\xC2\x85")) {
        t.remove_prefix(2);
        continue;
      }
      // The size check keeps t[2] in range. The two-byte prefix is matched before the third byte
      // is read.
      if (t.size() >= 3 && t.starts_with("\xE2\x80") &&
          ((unsigned char)t[2] <= 0x8A || t[2] == '\xA8' || t[2] == '\xA9' || t[2] == '\xAF')) {
        t.remove_prefix(3);
        continue;
      }
      if (t.starts_with("\xE3\x80\x80") || t.starts_with("\xE2\x81\x9F") || t.starts_with("\xE1\x9A\x80")) {
        t.remove_prefix(3);
        continue;
      }
      return;
    }
  };
  // Mirrors strip_front from the end. A multi-byte space is removed only when its last three bytes
  // match as a whole, so no character is ever cut in half.
  auto strip_back = [](std::string_view& t) {
    for (;;) {
      if (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) {
        t.remove_suffix(1);
        continue;
      }
      if (t.ends_with("\xC2\xA0") || t.ends_with("\xC2\x85")) {
        t.remove_suffix(2);
        continue;
      }
      if (t.size() >= 3) {
        std::string_view last = t.substr(t.size() - 3);
        if (last.starts_with("\xE2\x80") &&
            ((unsigned char)last[2] <= 0x8A || last[2] == '\xA8' || last[2] == '\xA9' || last[2] == '\xAF')) {
          t.remove_suffix(3);
          continue;
        }
        if (last == "\xE3\x80\x80" || last == "\xE2\x81\x9F" || last == "\xE1\x9A\x80") {
          t.remove_suffix(3);
          continue;
        }
      }
      return;
    }
  };
  strip_front(text);
  strip_back(text);
  return text;
}

}  // namespace

// Trims first, so a pasted serial with surrounding spaces still counts. The prefix must be
// upper-case "ORX" and the length exactly 19, which leaves 16 characters that must each be hex in
// either case.
bool is_canonical_serial(std::string_view serial) {
  std::string_view s = trim_unicode(serial);
  if (s.size() < 3 || s.substr(0, 3) != "ORX" || s.size() != 19) return false;
  for (char c : s.substr(3))
    if (!is_hex(c)) return false;
  return true;
}

Result<std::string> board_subnet_from_serial(std::string_view serial) {
  // The trimmed view is what the error message echoes.
  std::string_view s = trim_unicode(serial);
  if (!is_canonical_serial(s))
    return DeployError::untouched(
        "deploy_no_board",
        fmt::format("not a canonical device serial number: {} (should be ORX plus 16 hex characters)", s));
  // Hex letters are lower-cased before hashing, so serials that differ only in letter case give
  // the same subnet.
  std::string text = "ax_uid: 0x";
  for (char c : s.substr(3)) text.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  text.push_back('\n');

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Only the first two of the 64 SHA-512 digest bytes are used below.
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha512(), nullptr);
  const unsigned x = digest[0], y = digest[1];
  // b0 is at least 1, and both final octets are remapped away from 255. Traced: x = 255, y = 3
  // gives b0 = 4, j = 255, a = 253, b = 4, so "10.253.4". With y = 255, b0 stays 255 and b becomes
  // 254.
  const unsigned b0 = y == 255 ? 255 : y + 1;
  const unsigned j = x == b0 ? (x + 1) % 256 : x;
  const unsigned a = j == 255 ? 253 : j;
  const unsigned b = b0 == 255 ? 254 : b0;
  return fmt::format("10.{}.{}", a, b);
}

std::optional<std::string> board_host_problem(std::string_view host) {
  // The first failing check is the one reported. Every byte is scanned for white space, control
  // characters and ":" before the user and host parts are looked at.
  if (host.empty()) return "the address is empty";
  for (unsigned char c : host) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return "it contains white space";
    if (c < 0x20 || c == 0x7F) return "it contains a control character";
    if (c == ':') return "it contains \":\" (a port or an IPv6 address cannot be given here)";
  }
  std::string_view user, name = host;
  if (auto at = host.rfind('@'); at != std::string_view::npos) {
    user = host.substr(0, at);
    name = host.substr(at + 1);
    if (user.empty()) return "the user before \"@\" is empty";
    if (user.find('@') != std::string_view::npos) {
      // "root@" in front of an address that already names a user: the user part is then "root@user".
      for (std::string_view part = user; !part.empty();) {
        auto next = part.find('@');
        std::string_view piece = part.substr(0, next);
        if (piece.empty()) return "the user before \"@\" is empty";
        if (piece.front() == '-') return "it begins with \"-\"";
        part = next == std::string_view::npos ? std::string_view() : part.substr(next + 1);
      }
    }
  }
  if (name.empty()) return "the host after \"@\" is empty";
  // host.front() also covers the first user piece when there is one, and name.front() covers the
  // host after the last "@".
  if (host.front() == '-' || name.front() == '-') return "it begins with \"-\"";
  return std::nullopt;
}

std::string deploy_stamp(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A negative count is clamped to zero, so the stamp then names the epoch itself.
  if (secs < 0) secs = 0;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills a local tm, so concurrent calls share no static buffer. tm_year counts from
  // 1900 and tm_mon from 0, hence the offsets below.
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace orx::station::deploy
