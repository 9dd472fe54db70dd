// Frames of the flat interface: shared read-only between holders and freed by whoever drops the last
// reference, on any thread.
#include "frame.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "flat_interface.h"

namespace orx {
namespace {

// Image-sized frames come and go at camera rate. Returning each block to the system and faulting fresh
// pages in for the next frame costs more than copying the image, so a few freed blocks are kept for
// reuse. Bounded (a dozen blocks), and off under AddressSanitizer so it still sees every use after free.
class BlockRecycler {
 public:
  static constexpr std::size_t kMinimumBlock = 64 * 1024;
  static constexpr std::size_t kMaximumKept = 12;

  // A kept block of at least `bytes` and not much more, or null.
  void* take(std::size_t bytes, std::size_t& block_size) noexcept {
    if (!enabled() || bytes < kMinimumBlock) return nullptr;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      if (kept_[i].size >= bytes && kept_[i].size <= bytes + bytes / 4) {
        void* block = kept_[i].block;
        block_size = kept_[i].size;
        kept_[i] = kept_.back();
        kept_.pop_back();
        return block;
      }
    }
    return nullptr;
  }

  // Keeps the block when there is room; false means the caller frees it.
  bool give(void* block, std::size_t size) noexcept {
    if (!enabled() || size < kMinimumBlock) return false;
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaximumKept) return false;
    kept_.push_back({block, size});  // capacity reserved up front: never throws
    return true;
  }

  BlockRecycler() { kept_.reserve(kMaximumKept); }

 private:
  static constexpr bool enabled() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return true;
#endif
  }
  struct Kept {
    void* block;
    std::size_t size;
  };
  std::mutex mutex_;
  std::vector<Kept> kept_;
};

// Never destroyed: frames may be released by threads still running while the process exits.
BlockRecycler& recycler() {
  static BlockRecycler* instance = new BlockRecycler();
  return *instance;
}

}  // namespace

FrameRef allocate_frame(std::size_t payload_size) noexcept {
  // The record and its payload in one block: one allocation per captured frame.
  std::size_t block_size = sizeof(orx_frame) + payload_size;
  void* block = recycler().take(block_size, block_size);
  if (block == nullptr) block = ::operator new(block_size, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* frame = new (block) orx_frame();
  frame->payload = payload_size ? reinterpret_cast<std::uint8_t*>(frame + 1) : nullptr;
  frame->payload_size = payload_size;
  frame->block_size = block_size;
  return FrameRef(frame);
}

FrameRef share_frame(orx_frame* frame) noexcept {
  if (frame == nullptr) return nullptr;
  frame->references.fetch_add(1, std::memory_order_relaxed);
  return FrameRef(frame);
}

}  // namespace orx

using namespace orx;

namespace {

template <typename Record>
orx_status copy_out_checked(const Record& source, Record* out) {
  if (!check_record(out)) return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
  copy_out(out, source);
  return ORX_STATUS_OK;
}

}  // namespace

extern "C" {

ORX_API void orx_frame_release(orx_frame* frame) {
  if (frame == nullptr) return;
  if (frame->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t block_size = frame->block_size;
  frame->~orx_frame();
  if (!recycler().give(frame, block_size)) ::operator delete(static_cast<void*>(frame));
}

ORX_API const void* orx_frame_get_data(const orx_frame* frame) {
  return frame != nullptr && frame->payload_size > 0 ? frame->payload : nullptr;
}

ORX_API uint64_t orx_frame_get_size(const orx_frame* frame) {
  return frame != nullptr ? frame->payload_size : 0;
}

ORX_API orx_status orx_frame_get_info(const orx_frame* frame, orx_frame_info* out) {
  if (frame == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
  return copy_out_checked(frame->info, out);
}

ORX_API orx_status orx_frame_get_sync_metadata(const orx_frame* frame, orx_sync_metadata* out) {
  if (frame == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
  // The missing metadata is the more useful answer, so it is reported before a malformed record.
  if ((frame->sync.flags & ORX_SYNC_FLAG_VALID) == 0)
    return fail(ORX_STATUS_UNSUPPORTED, "device-generated frame synchronization metadata is unavailable");
  return copy_out_checked(frame->sync, out);
}

ORX_API orx_status orx_frame_get_uvc_metadata(const orx_frame* frame, orx_uvc_metadata* out) {
  if (frame == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
  if ((frame->uvc.flags & ORX_UVC_METADATA_FLAG_PRESENT) == 0)
    return fail(ORX_STATUS_UNSUPPORTED, "device UVC frame metadata is unavailable");
  return copy_out_checked(frame->uvc, out);
}

}  // extern "C"
