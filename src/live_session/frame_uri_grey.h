// An infrared picture as plain grey pixels, the form of the `orxframe` scheme a page asks for with
// encoding=grey: the program decodes the camera's greyscale JPEG with libjpeg-turbo in a few
// milliseconds, where a page's engine (WebKitGTK most of all) takes several times as long on its busiest
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace orx::live_session {

inline constexpr std::size_t kGreyFrameHeaderBytes = 16;

// "ORXG", version 1 (16-bit little-endian), two zero bytes, width and height (32-bit little-endian),
// then width x height grey bytes, rows top to bottom. Absent when the bytes are no greyscale JPEG that
// decodes whole (a colour picture keeps its JPEG form).
std::optional<std::vector<uint8_t>> grey_frame_payload(const uint8_t* jpeg, std::size_t size);

}  // namespace orx::live_session
