// The unattended mode's environment variables and how their texts are read: Unicode trimming, the
// primary stream id, time-outs in seconds, and the duration they become.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orx::autorun {

inline constexpr const char* kAutorunVar = "VELNOR_CORVEL_AUTORUN";
inline constexpr const char* kSerialVar = "VELNOR_CORVEL_AUTORUN_SERIAL";
inline constexpr const char* kPrimaryStreamVar = "VELNOR_CORVEL_AUTORUN_PRIMARY_STREAM";
inline constexpr const char* kTimeoutVar = "VELNOR_CORVEL_AUTORUN_TIMEOUT_S";
inline constexpr const char* kDeployTimeoutVar = "VELNOR_CORVEL_AUTORUN_DEPLOY_TIMEOUT_S";

inline constexpr double kDefaultRunTimeoutS = 1800.0;
inline constexpr double kDefaultDeployTimeoutS = 300.0;

// Whole seconds plus nanoseconds; wide enough for any time-out a variable can name.
struct AutorunDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const AutorunDuration&, const AutorunDuration&) = default;
};

// The value without leading and trailing Unicode white space; none when it is not valid UTF-8.
std::optional<std::string> trim_unicode(std::string_view raw);

// An unsigned decimal: optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Seconds (non-negative, finite) to the nearest nanosecond; values past the range saturate.
AutorunDuration duration_from_seconds(double seconds);

// A time-out variable's raw value (none when unset): used when it parses as a finite number above
// zero, else the default.
AutorunDuration autorun_seconds_from(const std::optional<std::string>& raw, double default_seconds);

}  // namespace orx::autorun