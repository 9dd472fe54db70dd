// Text helpers of the USB device-management commands: lossy UTF-8 decoding of device texts and trimming of
// Unicode white space, as the commands' failure and success texts need them.
#pragma once

#include <string>
#include <string_view>

namespace orx::device_management {

// Replaces every invalid UTF-8 sequence with U+FFFD, so device bytes can always travel as JSON text.
std::string utf8_lossy(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orx::device_management
