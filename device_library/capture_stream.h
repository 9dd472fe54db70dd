// Capture streams: the NativeStream base every backend's stream derives from, the stream handle of the
// flat interface that owns one, and the platform-backed stream that turns the platform reader's samples
// into frames (trailer search, payload, frame information).
#pragma once

#include <cstdint>
#include <memory>

#include "device_record.h"
#include "frame.h"
#include "orx.h"
#include "platform/media_foundation.h"

namespace orx {

// One stream of one camera. Used by one thread at a time; close and destruction must not race a read.
class NativeStream {
 public:
  virtual ~NativeStream() = default;
  // OK at once when already open.
  virtual orx_status open() = 0;
  // Waits at most `timeout_ms` for the next frame. OK hands one reference in *out; TIMEOUT means no frame yet.
  virtual orx_status read_frame(std::uint32_t timeout_ms, orx_frame** out) = 0;
  // Always OK, also when not open; the stream can be opened again.
  virtual orx_status close() = 0;
};

// Puts a new, closed stream for `entry` into `slot`, replacing what it held.
orx_status create_native_stream(const StreamEntry& entry, std::unique_ptr<NativeStream>& slot);

// The frame a stream for `entry` builds from one sample (trailer search, payload, frame information),
// with the counters of a fresh stream. For tests of the frame fill without a camera.
orx_status create_frame_from_sample(const StreamEntry& entry, const platform::MediaSample& sample, orx_frame** out);

}  // namespace orx

struct orx_stream {
  std::unique_ptr<orx::NativeStream> native;
};
