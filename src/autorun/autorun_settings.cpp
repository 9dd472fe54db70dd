// Reading the unattended mode's variables; see autorun_settings.h.
#include "autorun/autorun_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace orx::autorun {

// Text that is not valid UTF-8 gives none rather than a half-trimmed value, so callers fall back
// to their defaults.
std::optional<std::string> trim_unicode(std::string_view raw) {
  if (!base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(base::trim_unicode_space(raw));
}

// A lone "+" is empty after its removal and fails. A second sign, a minus, inner spaces or any
// non-digit fail at the digit check.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying. For "18446744073709551616", the last digit 6 meets a
    // value of 1844674407370955161, which is above (max − 6) / 10 = 1844674407370955160, so the
    // text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

AutorunDuration duration_from_seconds(double seconds) {
  // NaN, zero and negatives all land here: the negated comparison is also true for NaN, and each
  // gives the zero duration.
  if (!(seconds > 0)) return {};
  // 2^64 seconds and beyond cannot be held: the longest duration stands in for them.
  if (!std::isfinite(seconds) || seconds >= 18446744073709551616.0)
    return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can carry into a whole second. For 0.9999999999, nearbyint(999999999.9) gives
  // 1000000000, and the branch below turns that into {1, 0}.
  auto nanos = static_cast<std::uint64_t>(std::nearbyint((seconds - whole) * 1e9));
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    // A carry past the largest whole second saturates instead of wrapping to zero.
    if (secs == std::numeric_limits<std::uint64_t>::max()) return {secs, 999'999'999};
    ++secs;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

AutorunDuration autorun_seconds_from(const std::optional<std::string>& raw, double default_seconds) {
  const auto fallback = duration_from_seconds(default_seconds);
  if (!raw) return fallback;
  const auto text = trim_unicode(*raw);
  // Unset, invalid UTF-8, empty or whitespace-only text all give the default.
  if (!text || text->empty()) return fallback;
  // from_chars is locale-free (a window toolkit may switch the C locale); it takes no "+" itself.
  std::string_view number = *text;
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Trailing text such as "30s" leaves end short of the text's end, so the default is used.
  if (ec != std::errc() || end != number.data() + number.size()) return fallback;
  // from_chars also parses "inf" and "nan", hence the finite check. For example, "+2.5" gives {2,
  // 500000000}.
  if (!std::isfinite(value) || !(value > 0)) return fallback;
  return duration_from_seconds(value);
}

}  // namespace orx::autorun
