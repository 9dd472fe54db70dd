// The camera's frame-sync trailer: a 20-byte "ORXF" block carrying the device's synchronization id,
// found at the end of a Depth16 sample or in an APP15 segment of a JPEG. Portable; every backend and the
// simulated camera share these routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orx {

inline constexpr std::size_t kFrameSyncTrailerSize = 20;
// An APP15 segment must have room for its own length word plus the whole block.
inline constexpr std::uint16_t kMinTrailerSegmentLength = 2 + kFrameSyncTrailerSize;

struct TrailerMatch {
  std::size_t offset = 0;  // where the block starts in the sample
  std::uint64_t sync_id = 0;
};

// 32-bit FNV-1a, the check value of the block.
std::uint32_t fnv1a32(const std::uint8_t* data, std::size_t length);

// The sync id of a valid block at `block` (magic, version 1, size 20, check value, id not 0).
std::optional<std::uint64_t> parse_frame_sync_trailer(const std::uint8_t* block);

// Writes a valid block for `sync_id` into out[0..20); bytes 6..7 are written as zero.
void encode_frame_sync_trailer(std::uint64_t sync_id, std::uint8_t* out);

// The valid block at the highest even offset of a Depth16 sample.
std::optional<TrailerMatch> find_depth_trailer(const std::uint8_t* data, std::size_t length);

// The sync id of the first valid block at the start of an APP15 segment before the first scan.
std::optional<std::uint64_t> find_jpeg_trailer(const std::uint8_t* data, std::size_t length);

}  // namespace orx
