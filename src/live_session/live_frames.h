// The frame records that the acquisition thread fills and every live reader shares: one stream's frame,
// and a device-synchronized frame set of three of them (primary, left infrared, right infrared).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace orx::live_session {

inline constexpr uint32_t kStreamDepth = 1;
inline constexpr uint32_t kStreamLeftIr = 2;
inline constexpr uint32_t kStreamRightIr = 3;
inline constexpr uint32_t kStreamPseudoColor = 4;
inline constexpr uint32_t kFormatDepth16 = 1;
inline constexpr uint32_t kFormatMjpegGray8 = 2;
inline constexpr uint32_t kFormatMjpegRgb = 6;

inline constexpr uint32_t kSyncFlagValid = 0x1;
inline constexpr uint32_t kSyncFlagRepeated = 0x2;

// One frame of one stream, as the source reads it and every reader sees it: alone (shared, immutable
// once published) or as a member of a frame set, whose id is then its sync id.
struct StreamFrameData {
  std::vector<uint8_t> bytes;
  uint64_t device_timestamp_us = 0;
  uint32_t stream_id = 0;
  uint32_t format_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride_bytes = 0;
  uint32_t native_sequence = 0;
  uint32_t sync_flags = 0;
  uint64_t sync_id = 0;
};
using StreamFramePtr = std::shared_ptr<const StreamFrameData>;

struct LiveFrameSet {
  uint64_t frame_set_id = 0;
  std::vector<StreamFrameData> members;  // primary, left infrared, right infrared
};

// The frame set's timestamp: the smallest member timestamp, 0 without members.
inline uint64_t frame_set_timestamp_us(const LiveFrameSet& set) {
  if (set.members.empty()) return 0;
  uint64_t smallest = set.members.front().device_timestamp_us;
  for (const auto& m : set.members)
    if (m.device_timestamp_us < smallest) smallest = m.device_timestamp_us;
  return smallest;
}

}  // namespace orx::live_session