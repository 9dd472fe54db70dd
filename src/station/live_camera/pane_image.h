// What the station shows of the live camera: the image of one pane (the JPEG of an eye, or a packed
// depth image with its display range), a frame as a reader takes it from a frame set, and a pane's
// availability.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "station/errors/result.h"

namespace orx::live_session {
struct LiveFrameSet;
}

namespace orx::station::live_camera {

enum class Pane { left = 0, right = 1, depth = 2 };
inline constexpr Pane kPanes[3] = {Pane::left, Pane::right, Pane::depth};
// "left eye", "right eye", "depth".
const char* pane_display_name(Pane pane);
// The live stream a pane reads: 2, 3 and 1.
uint32_t pane_stream_id(Pane pane);

struct JpegImage {
  std::vector<uint8_t> bytes;
};

struct DepthImage {
  std::vector<uint16_t> samples;  // width x height, rows packed without gaps
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t range_min_mm = 0;
  uint16_t range_max_mm = 0;
  uint8_t flags = 0;
};

using PaneImage = std::variant<JpegImage, DepthImage>;

struct PaneStatus {
  bool available = false;
  std::optional<std::string> reason;
};

// One member of one frame set, copied out for a pane.
struct ChannelFrame {
  enum class Kind { Jpeg, Depth16Le };
  std::string session_id;  // the live session the set came from; empty when the reader does not say
  std::string frame_set_id;
  std::vector<uint8_t> bytes;
  uint64_t device_timestamp_us = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t native_sequence = 0;
  Kind kind = Kind::Jpeg;
};
const char* channel_kind_name(ChannelFrame::Kind kind);

// Takes a pane's member out of a frame set (member lookup and format checks); the text on failure.
Result<ChannelFrame, std::string> take_pane_from_frame_set(const live_session::LiveFrameSet& set, Pane pane);

// Turns a channel frame into the pane's image: the JPEG envelope check, or the Depth16 repacking with
// its 2nd/98th-percentile display range. The text on failure.
Result<PaneImage, std::string> channel_frame_to_pane_image(const ChannelFrame& frame, Pane pane);

}  // namespace orx::station::live_camera