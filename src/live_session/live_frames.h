// The frame records that the acquisition thread fills and every live reader copies: one member of a
// device-synchronized frame set, and the set itself (primary, left infrared, right infrared).
#pragma once

#include <cstdint>
#include <vector>

namespace orx::live_session {

inline constexpr uint32_t kStreamDepth = 1;
inline constexpr uint32_t kStreamLeftIr = 2;
inline constexpr uint32_t kStreamRightIr = 3;
inline constexpr uint32_t kStreamPseudoColor = 4;
inline constexpr uint32_t kFormatDepth16 = 1;
inline constexpr uint32_t kFormatMjpegGray8 = 2;
inline constexpr uint32_t kFormatMjpegRgb = 6;

struct LiveFrameMember {
  std::vector<uint8_t> bytes;
  uint64_t device_timestamp_us = 0;
  uint32_t stream_id = 0;
  uint32_t format_id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride_bytes = 0;
  uint32_t native_sequence = 0;
  uint32_t sync_flags = 0;
};

struct LiveFrameSet {
  uint64_t frame_set_id = 0;
  std::vector<LiveFrameMember> members;  // primary, left infrared, right infrared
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