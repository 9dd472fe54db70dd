// Conventions shared by every flat function: the per-thread last error, record checks and copy-out,
// fixed text fields, the boundary that turns exceptions into statuses, the process-wide backend
// mutex and the steady clock.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string_view>

#include "orx.h"

namespace orx {

inline constexpr const char* kGenericOutputMessage =
    "output structure is null, too small, or uses an unsupported ABI version";
inline constexpr const char* kUnknownBoundaryMessage = "unknown exception reached the SDK ABI boundary";

// Stores the text (cut to 511 bytes) in the calling thread's buffer. Never fails, never allocates.
void set_last_error(const char* text, size_t length) noexcept;
inline void set_last_error(std::string_view text) noexcept {
  set_last_error(text.data(), text.size());
}

// Sets the last error and returns the status, for one-line failure returns.
inline orx_status fail(orx_status status, std::string_view text) noexcept {
  set_last_error(text);
  return status;
}

// True when the size word covers `needed` bytes and the version word is 1.
inline bool check_abi_output(uint32_t size, uint32_t version, size_t needed) noexcept {
  return size >= needed && version == ORX_ABI_VERSION;
}

// Header check of a caller record through its pointer (null fails).
template <typename Record>
bool check_record(const Record* record, size_t needed = sizeof(Record)) noexcept {
  return record != nullptr && check_abi_output(record->size, record->version, needed);
}

// Writes exactly `needed` bytes of `source` over the caller's record and puts the caller's size
// word back, so a larger caller record keeps its trailing bytes.
template <typename Record>
void copy_out(Record* destination, const Record& source, size_t needed = sizeof(Record)) noexcept {
  const uint32_t caller_size = destination->size;
  std::memcpy(static_cast<void*>(destination), &source, needed);
  destination->size = caller_size;
}

// A zero-filled record with the library's header {needed, 1}.
template <typename Record>
Record make_record(size_t needed = sizeof(Record)) noexcept {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof(Record));
  record.size = static_cast<uint32_t>(needed);
  record.version = ORX_ABI_VERSION;
  return record;
}

// printf into a fixed text field: cut to capacity - 1 bytes and always NUL-terminated.
void format_fixed_text(char* buffer, size_t capacity, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Copies text into a fixed field, cut to capacity - 1 bytes and NUL-terminated.
void copy_fixed_text(char* buffer, size_t capacity, std::string_view text) noexcept;

// Monotonic steady clock in nanoseconds.
uint64_t steady_now_ns() noexcept;

// Held around every device enumeration so at most one runs in the process at a time. It lives for
// the whole process (never destroyed), so threads still running at exit can never touch a dead mutex.
std::mutex& backend_mutex() noexcept;

// Runs `body` (returning orx_status) and turns anything it throws into INTERNAL_ERROR: a standard
// exception's message, or `fixed_text` for anything else.
template <typename Body>
orx_status guarded_call(Body&& body, const char* fixed_text = kUnknownBoundaryMessage) noexcept {
  try {
    return body();
  } catch (const std::exception& error) {
    return fail(ORX_STATUS_INTERNAL_ERROR, error.what());
  } catch (...) {
    return fail(ORX_STATUS_INTERNAL_ERROR, fixed_text);
  }
}

}  // namespace orx
