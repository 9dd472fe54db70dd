// The rendered depth picture in the compact form the `orxframe` scheme offers: the picture's own colours
// in a table and one byte per pixel, a quarter of the RGBA payload. A rendered picture holds at most the
// palette's 256 colours and the colour of pixels without depth, so nearly every picture fits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace orx::live_session {

// "ORXI", version 1, flags (bit 0: auto range), the number of colours less one, minimum, maximum (the
// fields of the "ORXR" header), the colour table (4 bytes RGBA per colour, in order of first use), then
// one table index per pixel, rows top to bottom. Absent when `orxr` is no "ORXR" payload with pixels, or
// its picture has more than 256 colours (the caller then answers the RGBA payload itself).
std::optional<std::vector<uint8_t>> indexed_depth_payload(const std::vector<uint8_t>& orxr);

}  // namespace orx::live_session
