// Small text helpers shared by every module: trimming and ASCII case-insensitive comparison.
#pragma once

#include <string>
#include <string_view>

namespace orx::base {

// The ASCII white space of the C locale's isspace.
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// `text` without the characters of `chars` at its start, its end, or both.
std::string_view trim_left(std::string_view text, std::string_view chars = kAsciiSpace);
std::string_view trim_right(std::string_view text, std::string_view chars = kAsciiSpace);
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// The text in double quotes with quotes, backslashes and control characters escaped the way the
// logs have always shown them: \" \\ \n \r \t \0, other controls as \u{hex}.
std::string debug_quoted(std::string_view text);

// Equal when ASCII letters are folded to one case; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace orx::base