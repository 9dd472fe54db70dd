// The accuracy sampler; see accuracy_sampler.h.
#include "accuracy/accuracy_sampler.h"

#include <cstring>

namespace orx::accuracy {

using live_session::kSyncFlagRepeated;
using live_session::StreamFrameData;

// Filters before doing any work: once finished, or for any stream or format other than Depth16, a
// frame is dropped without being counted.
void AccuracySampler::on_frame(const live_session::StreamFramePtr& frame) {
  if (finished.load() || frame->stream_id != live_session::kStreamDepth ||
      frame->format_id != live_session::kFormatDepth16)
    return;
  sample_accuracy_frame(*this, *frame);
}

void sample_accuracy_frame(AccuracySampler& sampler, const StreamFrameData& frame) {
  // Repeated frames are counted apart from the others and never copied.
  if (frame.sync_flags & kSyncFlagRepeated) {
    ++sampler.repeated_frames;
    return;
  }
  ++sampler.frames_seen;
  const uint64_t W = frame.width, H = frame.height, L = sampler.left, T = sampler.top, w = sampler.width,
                 h = sampler.height;
  // A stride of 0 means tightly packed rows of 2 bytes per pixel, so a 640-wide frame has a stride
  // of 1280.
  const uint64_t s = frame.stride_bytes ? frame.stride_bytes : 2 * W;
  const char* failure = nullptr;
  // The same ROI rules as roi_against_frame, plus one more: the buffer must hold H rows at the
  // stride.
  if (w < 2 || h < 2 || L >= W || T >= H || W - L < 2 || H - T < 2)
    failure = "roi outside the frame";
  else if (W - L < w || H - T < h)
    failure = "roi does not fit the frame";
  else if (s < 2 * W || frame.bytes.size() < H * s)
    failure = "depth frame geometry does not match its stride";
  if (failure) {
    // Only the first error is kept; later bad frames leave it as it is.
    if (auto first = sampler.first_error.lock_unless_poisoned(); first && !(*first)->has_value()) {
      **first = std::string(failure) + " (frame " + std::to_string(W) + "\u00d7" + std::to_string(H) + " stride " +
                std::to_string(frame.stride_bytes) + ", ROI " + std::to_string(L) + "+" + std::to_string(T) + " " +
                std::to_string(w) + "\u00d7" + std::to_string(h) + ")";
    }
    return;
  }
  RoiSample sample;
  sample.sync_id = frame.sync_id;
  sample.bytes.resize(2 * w * h);
  // ROI row r is copied from byte s·(T+r) + 2L, taking 2w bytes each time, into a packed buffer.
  for (uint64_t row = 0; row < h; ++row)
    std::memcpy(sample.bytes.data() + 2 * w * row, frame.bytes.data() + s * (T + row) + 2 * L, 2 * w);
  if (auto queue = sampler.samples.lock_unless_poisoned()) {
    // The queue is bounded at kMaxSamples; when it is full, the oldest sample is dropped to make
    // room.
    if ((*queue)->size() >= AccuracySampler::kMaxSamples) (*queue)->pop_front();
    (*queue)->push_back(std::move(sample));
  }
}

}  // namespace orx::accuracy
