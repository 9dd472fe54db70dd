// Conventions shared by every flat function: per-thread last error, names, versions, the capture
// transport setting, fixed text fields, the steady clock and the process-wide backend mutex.
#include "flat_interface.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orx {
namespace {

// Each thread has its own buffer, so a failure on one thread never overwrites another thread's
// message. The buffer is zero-filled, so the text is empty until the first failure.
thread_local char t_last_error[ORX_LAST_ERROR_CAPACITY] = {};

// Written from any thread without a lock, so it is atomic.
std::atomic<uint32_t> g_capture_transport{ORX_CAPTURE_TRANSPORT_AUTO};

}  // namespace

// Null text counts as empty. A 600-byte message keeps its first 511 bytes and gets its NUL at
// index 511.
void set_last_error(const char* text, size_t length) noexcept {
  if (text == nullptr) {
    length = 0;
  }
  length = std::min<size_t>(length, ORX_LAST_ERROR_CAPACITY - 1);
  if (length > 0) {
    // memmove tolerates text that overlaps the buffer, such as this thread's own last error passed
    // back in.
    std::memmove(t_last_error, text, length);
  }
  t_last_error[length] = '\0';
}

void format_fixed_text(char* buffer, size_t capacity, const char* format, ...) noexcept {
  if (buffer == nullptr || capacity == 0) {
    return;
  }
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, capacity, format, args);
  va_end(args);
  // After an encoding failure vsnprintf leaves the buffer unspecified, so it is emptied. On
  // success it has already cut the text to capacity - 1 bytes and terminated it.
  if (written < 0) {
    buffer[0] = '\0';
  }
}

void copy_fixed_text(char* buffer, size_t capacity, std::string_view text) noexcept {
  if (buffer == nullptr || capacity == 0) {
    return;
  }
  // With capacity 32, 40 bytes of text copy 31 bytes and put the NUL at index 31; capacity 1 gives
  // the empty text.
  const size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

uint64_t steady_now_ns() noexcept {
  // Counted from the steady clock's own epoch, not wall time, so only differences between readings
  // mean anything.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::mutex& backend_mutex() noexcept {
  // Deliberately leaked: monitor threads of contexts that a program never destroys may still be
  // enumerating while static destructors run at exit.
  static std::mutex* const mutex = new std::mutex;
  // The pointer is set once, on the first call; initialization of a function-local static is
  // thread-safe.
  return *mutex;
}

}  // namespace orx

using orx::fail;

extern "C" {

// Points into the calling thread's buffer; the text stays until that thread's next failure
// overwrites it.
const char* orx_get_last_error(void) {
  return orx::t_last_error;
}

// These functions return string literals that live for the whole process; callers never free them.
const char* orx_status_name(orx_status status) {
  switch (status) {
    case ORX_STATUS_OK:
      return "OK";
    case ORX_STATUS_INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case ORX_STATUS_NOT_FOUND:
      return "NOT_FOUND";
    case ORX_STATUS_UNSUPPORTED:
      return "UNSUPPORTED";
    case ORX_STATUS_BUSY:
      return "BUSY";
    case ORX_STATUS_TIMEOUT:
      return "TIMEOUT";
    case ORX_STATUS_IO_ERROR:
      return "IO_ERROR";
    case ORX_STATUS_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case ORX_STATUS_BUFFER_TOO_SMALL:
      return "BUFFER_TOO_SMALL";
    case ORX_STATUS_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    default:
      return "UNKNOWN";
  }
}

const char* orx_stream_kind_name(uint32_t kind) {
  switch (kind) {
    case ORX_STREAM_KIND_DEPTH:
      return "DEPTH";
    case ORX_STREAM_KIND_LEFT_IR:
      return "LEFT_IR";
    case ORX_STREAM_KIND_RIGHT_IR:
      return "RIGHT_IR";
    case ORX_STREAM_KIND_PSEUDO_COLOR:
      return "PSEUDO_COLOR";
    default:
      return "UNKNOWN";
  }
}

const char* orx_pixel_format_name(uint32_t format) {
  switch (format) {
    case ORX_PIXEL_FORMAT_DEPTH16_LE:
      return "DEPTH16_LE";
    case ORX_PIXEL_FORMAT_MJPEG_GRAY8:
      return "MJPEG_GRAY8";
    case ORX_PIXEL_FORMAT_RGB24:
      return "RGB24";
    case ORX_PIXEL_FORMAT_GRAY8:
      return "GRAY8";
    case ORX_PIXEL_FORMAT_RGBA8:
      return "RGBA8";
    case ORX_PIXEL_FORMAT_MJPEG_RGB:
      return "MJPEG_RGB";
    default:
      return "UNKNOWN";
  }
}

const char* orx_metadata_source_name(uint32_t source) {
  switch (source) {
    case ORX_METADATA_SOURCE_UNAVAILABLE:
      return "UNAVAILABLE";
    case ORX_METADATA_SOURCE_HID:
      return "HID";
    case ORX_METADATA_SOURCE_UVC_VENDOR:
      return "UVC_VENDOR";
    default:
      return "UNKNOWN";
  }
}

const char* orx_get_version(void) {
  return "0.1.0";
}

uint32_t orx_get_abi_version(void) {
  return ORX_ABI_VERSION;
}

// Matching is exact, so "NCM" or "auto " is refused, and a refused name leaves the previous
// setting in place.
orx_status orx_set_capture_transport(const char* name) {
  if (name == nullptr) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, "capture transport is null");
  }
  const std::string_view text(name);
  uint32_t value = 0;
  if (text.empty() || text == "auto") {
    value = ORX_CAPTURE_TRANSPORT_AUTO;
  } else if (text == "ncm") {
    value = ORX_CAPTURE_TRANSPORT_NCM;
  } else if (text == "uvc") {
    value = ORX_CAPTURE_TRANSPORT_UVC;
  } else {
    return fail(ORX_STATUS_INVALID_ARGUMENT, "capture transport must be auto, ncm, or uvc");
  }
  // Relaxed ordering is enough because the value is a lone setting and publishes no other data
  // with it.
  orx::g_capture_transport.store(value, std::memory_order_relaxed);
  return ORX_STATUS_OK;
}

uint32_t orx_get_capture_transport(void) {
  // The value is AUTO (0) until the first successful set.
  return orx::g_capture_transport.load(std::memory_order_relaxed);
}

}  // extern "C"
