// Small text helpers shared by every module: trimming and ASCII case-insensitive comparison.
#pragma once

#include <cstddef>
#include <functional>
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

// How much of a text someone sent (a name, a mode, a port) an answer or a log line shows back, and
// how much of a path: every path the system can open is shown whole.
inline constexpr std::size_t kEchoShown = 64;
inline constexpr std::size_t kPathEchoShown = 4096;

// A text someone sent, as an answer shows it back: whole when it has at most `shown` bytes, else its
// beginning (cut at a character boundary) and "... (N bytes in all)", so that an answer never repeats
// the megabytes a caller sent. Plain, in double quotes, or escaped as debug_quoted does.
std::string echo_plain(std::string_view text, std::size_t shown = kEchoShown);
std::string echo_in_quotes(std::string_view text, std::size_t shown = kEchoShown);
std::string echo_escaped(std::string_view text, std::size_t shown = kEchoShown);
// The same with the part shown written by `show` (as a JSON string literal, say).
std::string echo_shown_as(std::string_view text, std::size_t shown,
                          const std::function<std::string(std::string_view)>& show);

// Equal when ASCII letters are folded to one case; other bytes must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace orx::base