// Text form of Windows-shaped GUIDs, for device paths and camera descriptions.
#include "platform/guid.h"

#include <cctype>
#include <cstdio>

namespace orx::platform {
namespace {

// Converts one ASCII hex digit of either case to its value 0 to 15; any other character returns
// false and leaves out unchanged.
bool hex_value(char c, uint8_t& out) {
  if (c >= '0' && c <= '9') {
    out = static_cast<uint8_t>(c - '0');
    return true;
  }
  if (c >= 'a' && c <= 'f') {
    out = static_cast<uint8_t>(c - 'a' + 10);
    return true;
  }
  if (c >= 'A' && c <= 'F') {
    out = static_cast<uint8_t>(c - 'A' + 10);
    return true;
  }
  return false;
}

}  // namespace

std::optional<Guid> parse_guid(std::string_view text) {
  // Braces are optional: a 38-character braced form is trimmed to its 36-character core before the
  // dash positions are checked.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  uint8_t bytes[16];
  size_t n = 0;
  // After each dash the loop reads two digits as one byte and skips the second with ++i, so "3f"
  // becomes 0x3f.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    uint8_t hi = 0;
    uint8_t lo = 0;
    if (i + 1 >= text.size() || !hex_value(text[i], hi) || !hex_value(text[i + 1], lo)) {
      return std::nullopt;
    }
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    ++i;
  }
  if (n != 16) return std::nullopt;
  Guid guid;
  // The first eight bytes are read big-endian, so text starting "01020304-0506-0708" gives data1
  // 0x01020304, data2 0x0506 and data3 0x0708; data4 keeps text order.
  guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

std::string format_guid(const Guid& g) {
  char text[40];
  // Output is lowercase and always braced, 38 characters plus terminator within the 40-byte
  // buffer, and parse_guid reads it back.
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace orx::platform
