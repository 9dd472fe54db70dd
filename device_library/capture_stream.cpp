// The capture stream over the platform's source reader: opens the camera's interface with exactly the
// native type of its profile, turns each sample into a frame (payload, frame information, the sync id
// from the frame-sync trailer), and the stream handles of the flat interface that own one.
#include "capture_stream.h"

#include <cstring>
#include <new>

#include "camera_enumeration.h"
#include "flat_interface.h"
#include "frame_sync_trailer.h"
#include "platform/media_foundation.h"

namespace orx {
namespace {

// Scale stored next to every sync id in a frame's sync metadata.
constexpr std::uint32_t kSyncScale = 1000000;

// Depth profiles accept any of three 16-bit subtypes and compare only `data1`, the first 32 bits
// of each GUID, so subtypes that differ only in the remaining fields still match. MJPEG_GRAY8
// needs the whole GUID to be equal. Every other pixel format returns false here.
bool subtype_fits(const platform::Guid& subtype, std::uint32_t pixel_format) {
  switch (pixel_format) {
    case ORX_PIXEL_FORMAT_DEPTH16_LE:
      return subtype.data1 == platform::kVideoFormatY16.data1 || subtype.data1 == platform::kVideoFormatZ16.data1 ||
             subtype.data1 == platform::kVideoFormatD16.data1;
    case ORX_PIXEL_FORMAT_MJPEG_GRAY8:
      return subtype == platform::kVideoFormatMjpg;
    default:
      return false;
  }
}

// The packed frame size holds the width in its high 32 bits and the height in its low 32 bits, so
// an unreadable size reads as 0×0. The rate is compared as a whole-number quotient: 30000/1001
// gives 29, which matches a profile of 29 fps and not one of 30.
bool type_matches(const platform::NativeMediaType& type, const orx_stream_profile& profile) {
  if (!type.frame_rate) return false;  // a type whose rate cannot be read is skipped
  const std::uint64_t size = type.frame_size.value_or(0);
  if (std::uint32_t(size >> 32) != profile.width || std::uint32_t(size) != profile.height) return false;
  const std::uint32_t numerator = std::uint32_t(*type.frame_rate >> 32), denominator = std::uint32_t(*type.frame_rate);
  if (denominator == 0 || numerator / denominator != profile.fps) return false;
  return subtype_fits(type.subtype.value_or(platform::Guid{}), profile.pixel_format);
}

class PlatformCaptureStream final : public NativeStream {
 public:
  explicit PlatformCaptureStream(const StreamEntry& entry) : entry_(entry) {}

  orx_status open() override {
    // Opening again is a no-op. Nothing below changes `reader_` until a type has been accepted, so
    // a failed open leaves the stream closed and able to retry.
    if (reader_) return ORX_STATUS_OK;
    // Enumeration failures are not caught here: they carry their own message to the boundary.
    const std::vector<MediaFoundationSource> sources = enumerate_media_foundation_sources();
    // The source is found again on every open, by symbolic link, size and rate only. The pixel
    // format is checked later, against the reader's native types.
    const orx_stream_profile& want = entry_.profile;
    const MediaFoundationSource* source = nullptr;
    for (const auto& candidate : sources) {
      if (candidate.symbolic_link == entry_.symbolic_link && candidate.profile.width == want.width &&
          candidate.profile.height == want.height && candidate.profile.fps == want.fps) {
        source = &candidate;
        break;
      }
    }
    if (source == nullptr) return fail(ORX_STATUS_NOT_FOUND, "Media Foundation source disappeared");

    std::unique_ptr<platform::SourceReader> reader = platform::open_source_reader(source->symbolic_link);
    if (!reader) return fail(ORX_STATUS_IO_ERROR, "failed to open Media Foundation source reader");
    // The reader's native types are tried in its own order until `native_media_type` runs out. The
    // first one that matches and that the reader accepts is used.
    for (std::uint32_t index = 0;; ++index) {
      const std::optional<platform::NativeMediaType> type = reader->native_media_type(index);
      if (!type) break;
      if (type_matches(*type, want) && reader->set_current_media_type(*type)) {
        reader_ = std::move(reader);
        return ORX_STATUS_OK;
      }
    }
    return fail(ORX_STATUS_PROTOCOL_ERROR, "exact Media Foundation profile is unavailable");
  }

  orx_status read_frame(std::uint32_t timeout_ms, orx_frame** out) override {
    // `*out` is cleared only after the arguments pass, so a null `out` is never written.
    if (!reader_ || out == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // The reader honours the time-out, so a stalled camera cannot hold a worker (and a stop) hostage.
    platform::ReadResult result = reader_->read_sample(timeout_ms);
    // Both NoSample and TimedOut map to TIMEOUT, which tells the caller to read again. Failed and
    // EndOfStream map to IO_ERROR.
    switch (result.outcome) {
      case platform::ReadOutcome::Sample:
        break;
      case platform::ReadOutcome::Failed:
        return fail(ORX_STATUS_IO_ERROR, "Media Foundation ReadSample failed");
      case platform::ReadOutcome::EndOfStream:
        return fail(ORX_STATUS_IO_ERROR, "Media Foundation stream ended");
      case platform::ReadOutcome::NoSample:
        return fail(ORX_STATUS_TIMEOUT, "Media Foundation returned no sample");
      case platform::ReadOutcome::TimedOut:
        return fail(ORX_STATUS_TIMEOUT, "Media Foundation returned no sample within the time-out");
    }
    return fill_frame(result.sample, out);
  }

  orx_status close() override {
    // Dropping the reader is all that closing takes; a later `open` enumerates and negotiates
    // again from the start.
    reader_.reset();
    return ORX_STATUS_OK;
  }

  // Builds the frame of one sample; public for the capture tests through create_frame_from_sample.
  orx_status fill_frame(const platform::MediaSample& sample, orx_frame** out) {
    // `fill_frame` reads only `entry_` and the two counters, so the test entry point and a live
    // stream build the same frame.
    const std::uint8_t* data = sample.data.data();
    const std::size_t length = sample.data.size();
    const orx_stream_profile& profile = entry_.profile;
    std::optional<std::uint64_t> sync_id;
    FrameRef frame;
    switch (profile.pixel_format) {
      // The depth payload is exactly stride × height bytes, and any tail of the sample is dropped.
      // For stride 1280 and height 480 that is 614400 bytes. The trailer is still searched over
      // the whole sample, so it may sit in the dropped tail. It is blanked in the payload only
      // when all of it falls inside the image.
      case ORX_PIXEL_FORMAT_DEPTH16_LE: {
        const std::optional<TrailerMatch> trailer = find_depth_trailer(data, length);
        const std::size_t image = std::size_t(profile.stride) * profile.height;
        if (length < image)
          return fail(ORX_STATUS_PROTOCOL_ERROR,
                      "Media Foundation depth sample is shorter than its negotiated geometry");
        frame = allocate_frame(image);
        if (!frame) return ORX_STATUS_INTERNAL_ERROR;
        if (image) std::memcpy(frame->payload, data, image);
        if (trailer) {
          sync_id = trailer->sync_id;
          // The camera's block is not depth: inside the image it would read as bogus distances.
          if (trailer->offset + kFrameSyncTrailerSize <= image)
            std::memset(frame->payload + trailer->offset, 0, kFrameSyncTrailerSize);
        }
        break;
      }
      // Both MJPEG formats keep the whole sample and take the sync id from the JPEG trailer. Any
      // other format is copied as it is and gets no sync id.
      case ORX_PIXEL_FORMAT_MJPEG_GRAY8:
      case ORX_PIXEL_FORMAT_MJPEG_RGB:
        sync_id = find_jpeg_trailer(data, length);
        [[fallthrough]];
      default:
        frame = allocate_frame(length);
        if (!frame) return ORX_STATUS_INTERNAL_ERROR;
        if (length) std::memcpy(frame->payload, data, length);
        break;
    }

    orx_frame_info& info = frame->info;
    info.size = sizeof(orx_frame_info);
    info.version = ORX_ABI_VERSION;
    info.profile = profile;
    // `frame_index` counts from 0 and wraps at 32 bits. `sequence` is pre-incremented, so the
    // first frame gets 1.
    info.frame_index = frame_index_++;
    info.sequence = ++sequence_;
    info.host_time_ns = steady_now_ns();
    // The sample time is in 100 ns units, so 12345 becomes 1234 µs.
    info.device_time_us = sample.sample_time_100ns / 10;  // truncates toward zero
    info.payload_size = frame->payload_size;
    if (sync_id) frame->sync = {sizeof(orx_sync_metadata), ORX_ABI_VERSION, *sync_id, kSyncScale, ORX_SYNC_FLAG_VALID};
    *out = frame.release();
    return ORX_STATUS_OK;
  }

 private:
  // The stream keeps its own copy of the entry, so the device record it came from may be released
  // while the stream lives.
  StreamEntry entry_;
  std::unique_ptr<platform::SourceReader> reader_;
  std::uint64_t sequence_ = 0;
  std::uint32_t frame_index_ = 0;
};

// A stream entry of the device equal to the request in kind, format, size and rate (stride is not compared).
const StreamEntry* find_entry(const DeviceRecord& record, const orx_stream_profile& want) {
  // The first entry in record order wins when several are equal in these fields.
  for (const auto& entry : record.streams) {
    const auto& p = entry.profile;
    if (p.stream_kind == want.stream_kind && p.pixel_format == want.pixel_format && p.width == want.width &&
        p.height == want.height && p.fps == want.fps)
      return &entry;
  }
  return nullptr;
}

// The new stream is closed, and `orx_stream_start` opens it. If creating the native stream fails,
// the unique_ptr frees the handle and `*out` stays as the caller set it.
orx_status open_stream_for(const StreamEntry& entry, orx_stream** out) {
  std::unique_ptr<orx_stream> stream(new (std::nothrow) orx_stream());
  if (!stream) return fail(ORX_STATUS_INTERNAL_ERROR, "failed to allocate stream handle");
  const orx_status status = create_native_stream(entry, stream->native);
  if (status != ORX_STATUS_OK) return status;
  *out = stream.release();
  return ORX_STATUS_OK;
}

}  // namespace

// Constructing the stream only copies the entry; no device is touched until `open`.
orx_status create_native_stream(const StreamEntry& entry, std::unique_ptr<NativeStream>& slot) {
  slot = std::make_unique<PlatformCaptureStream>(entry);
  return ORX_STATUS_OK;
}

// A fresh stream on each call, so every frame built here has `frame_index` 0 and `sequence` 1.
orx_status create_frame_from_sample(const StreamEntry& entry, const platform::MediaSample& sample, orx_frame** out) {
  PlatformCaptureStream stream(entry);
  return stream.fill_frame(sample, out);
}

}  // namespace orx

using namespace orx;

extern "C" {

ORX_API orx_status orx_device_open_stream(const orx_device* device, const orx_stream_profile* profile,
                                          orx_stream** out) {
  // After this point, every failure leaves `*out` null.
  if (out == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "output stream is null");
  *out = nullptr;
  if (device == nullptr || !check_record(profile))
    return fail(ORX_STATUS_INVALID_ARGUMENT, "device, stream profile, or output stream is invalid");
  return guarded_call([&] {
    const StreamEntry* entry = find_entry(device->record, *profile);
    if (entry == nullptr) return fail(ORX_STATUS_NOT_FOUND, "requested stream profile does not belong to this device");
    return open_stream_for(*entry, out);
  });
}

ORX_API orx_status orx_device_open_stream_by_index(const orx_device* device, size_t profile_index, orx_stream** out) {
  if (out == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "output stream is null");
  *out = nullptr;
  // A null device and an index past the device's streams both report NOT_FOUND.
  if (device == nullptr || profile_index >= device->record.streams.size())
    return fail(ORX_STATUS_NOT_FOUND, "profile index is outside the current device");
  return guarded_call([&] { return open_stream_for(device->record.streams[profile_index], out); });
}

ORX_API orx_status orx_stream_start(orx_stream* stream) {
  if (stream == nullptr || !stream->native) return ORX_STATUS_INVALID_ARGUMENT;
  // Starting an already started stream returns OK without reopening.
  return guarded_call([&] { return stream->native->open(); });
}

ORX_API orx_status orx_stream_read_frame(orx_stream* stream, uint32_t timeout_ms, orx_frame** out) {
  if (stream == nullptr || !stream->native || out == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  return guarded_call([&] { return stream->native->read_frame(timeout_ms, out); });
}

ORX_API orx_status orx_stream_stop(orx_stream* stream) {
  // Stop closes the reader but keeps the handle, so `orx_stream_start` can open it again.
  // `orx_stream_close` also frees the handle.
  if (stream == nullptr || !stream->native) return ORX_STATUS_INVALID_ARGUMENT;
  return guarded_call([&] { return stream->native->close(); });
}

ORX_API void orx_stream_close(orx_stream* stream) {
  if (stream == nullptr) return;
  // The status of `close` is ignored, because the handle is deleted in any case.
  if (stream->native) stream->native->close();
  delete stream;
}

}  // extern "C"
