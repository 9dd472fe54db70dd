// The UTF-8 helpers; see utf8.h.
#include "base/utf8.h"

namespace orx::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes a sequence led by `lead` has, and the range its second byte must lie in: the
// narrowed ranges after E0, ED, F0 and F4 are what rules out overlong forms, surrogates and code
// points past U+10FFFF. Zero for a byte that cannot lead.
struct Lead {
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xBF;
};

Lead lead_of(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

// How many bytes from `at` belong to the sequence there: its size when whole and valid, otherwise the
// maximal subpart (at least 1) that must be replaced.
std::size_t valid_prefix(std::string_view text, std::size_t at, const Lead& lead) {
  std::size_t k = 1;
  for (; k < lead.size && at + k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
    if (b < low || b > high) break;
  }
  return k;
}

}  // namespace

std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto c = static_cast<unsigned char>(text[at]);
  const Lead lead = lead_of(c);
  if (lead.size == 0 || valid_prefix(text, at, lead) != lead.size) return std::nullopt;
  char32_t cp = lead.size == 1 ? c : c & (0x7F >> lead.size);
  for (std::size_t k = 1; k < lead.size; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return Utf8Char{cp, lead.size};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_utf8_at(text, i);
    if (!c) return false;
    i += c->size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
    if (lead.size == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    const std::size_t taken = valid_prefix(bytes, i, lead);
    if (taken == lead.size)
      out.append(bytes.substr(i, taken));
    else
      out += kReplacement;
    i += taken;
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto c = decode_utf8_at(text, 0);
    if (!c || !is_unicode_space(c->code_point)) break;
    text.remove_prefix(c->size);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_utf8_at(text, start);
    if (!c || c->size != text.size() - start || !is_unicode_space(c->code_point)) break;
    text.remove_suffix(c->size);
  }
  return text;
}

}  // namespace orx::base
