// Library-side frames: the reference-counted orx_frame (one allocation holding the record and its payload)
// and the owning FrameRef used everywhere inside the library.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "orx.h"

struct orx_frame {
  std::atomic<std::int64_t> references{1};
  orx_frame_info info{};
  orx_sync_metadata sync{};
  orx_uvc_metadata uvc{};
  std::uint8_t* payload = nullptr;  // points just past this record, inside the same allocation
  std::size_t payload_size = 0;
  std::size_t block_size = 0;  // bytes of the allocation, which may exceed record + payload when recycled
};

namespace orx {

struct FrameRelease {
  void operator()(orx_frame* frame) const noexcept { orx_frame_release(frame); }
};
// One reference to a frame; released on every path out of scope.
using FrameRef = std::unique_ptr<orx_frame, FrameRelease>;

// A new frame with one reference and room for `payload_size` bytes; null when memory runs out.
FrameRef allocate_frame(std::size_t payload_size) noexcept;

// A second reference to a frame someone already holds.
FrameRef share_frame(orx_frame* frame) noexcept;

inline std::uint32_t frame_stream_kind(const orx_frame& frame) {
  return frame.info.profile.stream_kind;
}

// Valid metadata as the strict pipeline requires it: full record, version 1, non-zero scale, valid bit.
inline bool has_valid_sync(const orx_frame& frame) {
  const auto& s = frame.sync;
  return s.size >= sizeof(orx_sync_metadata) && s.version == 1 && s.scale != 0 && (s.flags & ORX_SYNC_FLAG_VALID);
}

}  // namespace orx
