// The short duration texts the station's error and progress messages show: "100ms", "1.5s",
// "250µs".
#pragma once

#include <chrono>
#include <string>

namespace orx::station {

// "100ms", "1.5s", "250µs": a number directly followed by its unit, no trailing zero digits.
std::string format_short_duration(std::chrono::nanoseconds d);

}  // namespace orx::station