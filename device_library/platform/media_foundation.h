// The capture half of the platform layer: video capture sources with their symbolic links and
// friendly names, source readers with native media types, and sample reads that honour a time-out.
// The library's enumeration and capture streams use only this header; one implementation lives in sim/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace orx::platform {

// A failure of the capture facility as a whole (start-up, enumeration); carries the message text.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One native media type of a source reader's first video stream. An attribute that the source
// cannot report is empty, so callers can skip the type as they would on a failed attribute read.
struct NativeMediaType {
  std::optional<Guid> subtype;
  std::optional<uint64_t> frame_size;  // width in the upper 32 bits, height in the lower
  std::optional<uint64_t> frame_rate;  // numerator in the upper 32 bits, denominator in the lower

  static constexpr uint64_t pack(uint32_t hi, uint32_t lo) { return (static_cast<uint64_t>(hi) << 32) | lo; }
  friend bool operator==(const NativeMediaType&, const NativeMediaType&) = default;
};

enum class ReadOutcome {
  Sample,       // a sample was delivered
  NoSample,     // the source answered without a sample (a stream tick)
  EndOfStream,  // the source ended (for example the camera went away)
  Failed,       // the read itself failed
  TimedOut,     // nothing arrived within the time-out
};

struct MediaSample {
  int64_t sample_time_100ns = 0;  // presentation time in 100-nanosecond units
  std::vector<uint8_t> data;      // one contiguous buffer
};

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::TimedOut;
  MediaSample sample;  // filled only for ReadOutcome::Sample
};

// A synchronous source reader on one capture interface. Used by one thread at a time.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // The native type at `index` of the first video stream; nothing once past the last type.
  virtual std::optional<NativeMediaType> native_media_type(uint32_t index) = 0;
  // Selects the type the reader delivers; false when the source refuses it.
  virtual bool set_current_media_type(const NativeMediaType& type) = 0;
  // Blocks until a sample, an end, a failure or the time-out (milliseconds).
  virtual ReadResult read_sample(uint32_t timeout_ms) = 0;
};

// One video capture source as the system's device enumeration lists it.
struct CaptureSourceInfo {
  std::string symbolic_link;  // UTF-8, case as reported
  std::string friendly_name;  // empty when the system has none
};

// Starts the capture facility for the calling thread and process (idempotent); throws
// PlatformError("Media Foundation startup failed") when it cannot start.
void start_capture_platform();

// Lists the video capture sources in the system's order; throws PlatformError on failure.
std::vector<CaptureSourceInfo> enumerate_capture_sources();

// Activates the source with this symbolic link and opens a reader on it; null when the source is
// gone or cannot be activated.
std::unique_ptr<SourceReader> open_source_reader(const std::string& symbolic_link);

}  // namespace orx::platform
