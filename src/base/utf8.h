// UTF-8 as every module reads it: one strict decoder (no overlong forms, no surrogates, nothing past
// U+10FFFF), the lossy conversion that turns outside bytes into text, and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orx::base {

// One decoded character and how many bytes it took.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t size = 0;
};

// The character that starts at byte `at` of `text`; none when the bytes there are not a whole, valid
// UTF-8 sequence (or `at` is past the end).
std::optional<Utf8Char> decode_utf8_at(std::string_view text, std::size_t at);

// True when all of `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 with each maximal invalid subpart replaced by one U+FFFD: the longest start of a
// sequence that could still have become valid counts as one, any other byte alone (the practice the
// Unicode standard recommends, and what the browsers do).
std::string utf8_lossy(std::string_view bytes);

// The white space of Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// `text` without Unicode white space at either end. Invalid bytes are kept: trimming stops at them.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orx::base
