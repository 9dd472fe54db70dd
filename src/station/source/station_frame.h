// The bytes of one station pane for the front end: the JPEG of an eye unchanged, or the depth image
// packed as an "ORXD" payload (17-byte little-endian header, then the millimetre samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/live_camera/pane_image.h"
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"

namespace orx::station::source {

class StationSource;

inline constexpr size_t kDepth16PayloadHeader = 17;

// The payload of a depth image; the internal error text on a bad size or display range.
Result<std::vector<uint8_t>, StationCommandError> encode_depth16_payload(const live_camera::DepthImage& image);

// "depth", "jpeg" or "unknown" by the leading bytes.
const char* identify_pane_magic(const std::vector<uint8_t>& bytes);

// The blocking body of station_frame: pane text ("left", "right", "depth", each optionally with ".jpg").
Result<std::vector<uint8_t>, StationCommandError> run_station_frame(const std::string& pane_text,
                                                                    StationSource& source);

}  // namespace orx::station::source