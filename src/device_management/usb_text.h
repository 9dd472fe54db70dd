// Trimming of Unicode white space, as the USB commands' serial check, completion text and information
// lines need it.
#pragma once

#include <string>
#include <string_view>

namespace orx::device_management {

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orx::device_management