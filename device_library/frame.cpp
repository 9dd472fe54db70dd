// Frames of the flat interface: shared read-only between holders and freed by whoever drops the last
// reference, on any thread.
#include "frame.h"

#include <cstring>
#include <new>

#include "flat_interface.h"

namespace orx {

FrameRef allocate_frame(std::size_t payload_size) noexcept {
  // The record and its payload in one block: one allocation per captured frame.
  void* block = ::operator new(sizeof(orx_frame) + payload_size, std::nothrow);
  if (block == nullptr) return nullptr;
  auto* frame = new (block) orx_frame();
  frame->payload = payload_size ? reinterpret_cast<std::uint8_t*>(frame + 1) : nullptr;
  frame->payload_size = payload_size;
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
  frame->~orx_frame();
  ::operator delete(static_cast<void*>(frame));
}

ORX_API const void* orx_frame_get_data(const orx_frame* frame) {
  return frame != nullptr && frame->payload_size > 0 ? frame->payload : nullptr;
}

ORX_API uint64_t orx_frame_get_size(const orx_frame* frame) { return frame != nullptr ? frame->payload_size : 0; }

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
