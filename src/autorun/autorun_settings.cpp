// Reading the unattended mode's variables; see autorun_settings.h.
#include "autorun/autorun_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orx::autorun {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes; none for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  char32_t cp;
  std::size_t n;
  if (c < 0x80)
    cp = c, n = 1;
  else if (c >= 0xC2 && c <= 0xDF)
    cp = c & 0x1F, n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    cp = c & 0x0F, n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    cp = c & 0x07, n = 4;
  else
    return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return std::nullopt;
  return std::make_pair(cp, n);
}

}  // namespace

std::optional<std::string> trim_unicode(std::string_view raw) {
  std::size_t begin = 0, end = 0;
  bool seen_text = false;
  for (std::size_t i = 0; i < raw.size();) {
    auto decoded = decode_at(raw, i);
    if (!decoded) return std::nullopt;
    const auto [cp, n] = *decoded;
    if (!is_unicode_space(cp)) {
      if (!seen_text) begin = i;
      seen_text = true;
      end = i + n;
    }
    i += n;
  }
  if (!seen_text) return std::string();
  return std::string(raw.substr(begin, end - begin));
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

AutorunDuration duration_from_seconds(double seconds) {
  if (!(seconds > 0)) return {};
  // 2^64 seconds and beyond cannot be held: the longest duration stands in for them.
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0)
    return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    if (secs == std::numeric_limits<std::uint64_t>::max()) return {secs, 999'999'999};
    ++secs;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

AutorunDuration autorun_seconds_from(const std::optional<std::string>& raw, double default_seconds) {
  const auto fallback = duration_from_seconds(default_seconds);
  if (!raw) return fallback;
  const auto text = trim_unicode(*raw);
  if (!text || text->empty()) return fallback;
  // from_chars is locale-free (a window toolkit may switch the C locale); it takes no "+" itself.
  std::string_view number = *text;
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return fallback;
  if (!std::isfinite(value) || !(value > 0)) return fallback;
  return duration_from_seconds(value);
}

}  // namespace orx::autorun