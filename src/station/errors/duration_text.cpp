// Rendering of short durations; see duration_text.h.
#include "station/errors/duration_text.h"

#include <fmt/format.h>

#include <cstdint>

namespace orx::station {

std::string format_short_duration(std::chrono::nanoseconds d) {
  // Negative durations are clamped to zero, so they render as "0ns".
  const uint64_t ns = d.count() < 0 ? 0 : static_cast<uint64_t>(d.count());
  auto render = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The fraction is zero-padded to its unit's width, then trailing zeros are stripped. For
      // example, 1'500'000'000 ns gives whole 1 and fraction "500000000", which becomes "5" and
      // then "1.5s"; 1'005'000 ns gives "1.005ms".
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  // The largest unit whose whole part is at least 1 is chosen. Below 1000 ns the value is printed
  // with no fraction.
  if (ns >= 1'000'000'000) return render(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return render(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return render(ns / 1'000, ns % 1'000, 3, "µs");
  return std::to_string(ns) + "ns";
}

}  // namespace orx::station
