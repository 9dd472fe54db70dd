// The text helpers; see text.h.
#include "base/text.h"

#include <fmt/format.h>

namespace orx::base {

std::string_view trim_left(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // A text made only of `chars` yields an empty view; otherwise the result points into the
  // caller's storage, which must outlive it.
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
  const auto last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim(std::string_view text, std::string_view chars) {
  return trim_right(trim_left(text, chars), chars);
}

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Bytes are read as unsigned char so that 0x80 and above compare as large and are copied
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// The first `shown` bytes of `text` (which is longer), less a character that would be cut in two.
std::string_view utf8_prefix(std::string_view text, std::size_t shown) {
  // Callers pass only a text longer than `shown`, so text[shown] exists; if it is a continuation
  // byte the cut steps back towards that character's lead.
  std::size_t end = shown;
  // A character has at most three continuation bytes; bytes that are not UTF-8 are cut anywhere.
  while (end > 0 && shown - end < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // For "é" (C3 A9) and shown 1, text[1] is A9, so end drops to 0 and nothing is shown.
  return text.substr(0, end);
}

template <class Show>
std::string bounded_echo(std::string_view text, std::size_t shown, Show show) {
  // A text of exactly `shown` bytes is returned whole, with no suffix.
  if (text.size() <= shown) return show(text);
  // A 100-byte text with shown 64 gives its first 64 bytes (fewer after a cut) and "... (100 bytes
  // in all)".
  return fmt::format("{}... ({} bytes in all)", show(utf8_prefix(text, shown)), text.size());
}

}  // namespace

std::string echo_plain(std::string_view text, std::size_t shown) {
  return bounded_echo(text, shown, [](std::string_view t) { return std::string(t); });
}

std::string echo_in_quotes(std::string_view text, std::size_t shown) {
  return bounded_echo(text, shown, [](std::string_view t) { return fmt::format("\"{}\"", t); });
}

std::string echo_escaped(std::string_view text, std::size_t shown) {
  return bounded_echo(text, shown, [](std::string_view t) { return debug_quoted(t); });
}

std::string echo_shown_as(std::string_view text, std::size_t shown,
                          const std::function<std::string(std::string_view)>& show) {
  return bounded_echo(text, shown, show);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded; bytes of 0x80 and above must match exactly, so "É" and "é" differ.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace orx::base
