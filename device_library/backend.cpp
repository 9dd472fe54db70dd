// The backend operations behind the runtime controls. Intrinsics, exposure, depth filter and the
// calibration download go through the camera's vendor-control channel; a camera without one, and
// every other control, answers UNSUPPORTED with the texts a plain UVC backend gives.
#include "backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <memory>

#include "flat_interface.h"
#include "platform/vendor_controls.h"

namespace orx {
namespace {

// Each operation family passes its own text to through_channel, which reports it with UNSUPPORTED
// when the camera is present but has no vendor channel.
constexpr const char* kIntrinsicsUnsupported =
    "device calibration control is not implemented by the Windows backend yet";
constexpr const char* kDepthFilterUnsupported =
    "runtime depth-filter control is not implemented by the Windows backend yet";
constexpr const char* kExposureUnsupported = "runtime exposure control is not implemented by the Windows backend yet";
constexpr const char* kDownloadUnsupported = "file download is not implemented by the Windows backend yet";

// Opens the device's vendor channel, or sets the failure: the camera gone (IO_ERROR) or without
// vendor controls (UNSUPPORTED with `unsupported_text`).
std::unique_ptr<platform::VendorControlChannel> open_channel(const DeviceRecord& device, const char* unsupported_text,
                                                             orx_status& status) {
  platform::VendorChannelOpen opened = platform::open_vendor_control_channel(device.info.serial);
  // Presence is checked before the channel, so a missing camera gets IO_ERROR rather than
  // UNSUPPORTED.
  if (!opened.device_present) {
    status = fail(ORX_STATUS_IO_ERROR, std::string("device ") + device.info.serial + " is not connected");
    return nullptr;
  }
  if (!opened.channel) {
    status = fail(ORX_STATUS_UNSUPPORTED, unsupported_text);
    return nullptr;
  }
  // Set on success as well, so `status` never keeps a value the caller passed in.
  status = ORX_STATUS_OK;
  return std::move(opened.channel);
}

// OK passes through without calling fail; any other result goes to fail with the result's own
// status and message.
orx_status finish(const platform::VendorResult& result) {
  if (result.ok()) return ORX_STATUS_OK;
  return fail(result.status, result.message);
}

// A fresh channel is opened for every call and released when this returns. `call` runs only if the
// channel opened, so on either open failure the caller's out-parameter is left untouched.
template <typename Call>
orx_status through_channel(const DeviceRecord& device, const char* unsupported_text, Call&& call) {
  orx_status status = ORX_STATUS_OK;
  std::unique_ptr<platform::VendorControlChannel> channel = open_channel(device, unsupported_text, status);
  if (!channel) return status;
  return finish(call(*channel));
}

// Loops because write may write fewer bytes than asked. Example: 10 bytes, write returns 4 and
// then 6, so data advances by 4, size becomes 6, then 0, and the result is true. EINTR retries,
// and a zero return counts as failure so the loop cannot spin.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Writes the bytes to a new, uniquely named sibling and renames it over `path`: an existing file is
// replaced whole or left as it was, and a link at `path` is replaced, never written through.
orx_status write_through_temporary(const char* path, const std::vector<uint8_t>& bytes) {
  const std::string target(path);
  const size_t slash = target.rfind('/');
  // Example: "out/cal.tar.gz" gives folder "out/" and name "cal.tar.gz", so the temporary is
  // "out/.cal.tar.gz.tmp-XXXXXX" in the same folder. Without a slash, the temporary sits beside
  // the relative path.
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = folder + "." + name + ".tmp-XXXXXX";
  // mkostemp rewrites the X's of `temporary` in place, so afterwards the string names the file
  // actually created, which unlink and rename below rely on.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0) return fail(ORX_STATUS_IO_ERROR, std::string("cannot create download file ") + path);
  // The mask can only be read by setting it, so it is set to 0 and restored at once. The file then
  // gets 0666 less the mask, the mode an ordinary create would give.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Short-circuits: a failed chmod skips the write, and a failed write skips fsync. fsync puts the
  // bytes on disk before the rename makes them visible under `path`.
  bool ok = ::fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // close runs whatever happened above, and its own failure also fails the download.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(temporary.c_str());
    return fail(ORX_STATUS_IO_ERROR, std::string("cannot write download file ") + path);
  }
  // rename replaces `path` in one step within one file system. On failure the temporary is
  // removed, so no hidden sibling stays behind.
  if (::rename(temporary.c_str(), path) != 0) {
    ::unlink(temporary.c_str());
    return fail(ORX_STATUS_IO_ERROR, std::string("cannot create download file ") + path);
  }
  return ORX_STATUS_OK;
}

}  // namespace

// The intrinsics are asked for by the stream's own link and by its profile's width and height, so
// each stream of one camera gets its own answer.
orx_status backend_get_intrinsics(const DeviceRecord& device, const StreamEntry& entry, orx_intrinsics& out) {
  return through_channel(device, kIntrinsicsUnsupported, [&](platform::VendorControlChannel& channel) {
    return channel.get_intrinsics(entry.symbolic_link, entry.profile.width, entry.profile.height, out);
  });
}

orx_status backend_get_depth_filter(const DeviceRecord& device, orx_depth_filter_config& out) {
  return through_channel(device, kDepthFilterUnsupported,
                         [&](platform::VendorControlChannel& channel) { return channel.get_depth_filter(out); });
}

orx_status backend_set_depth_filter(const DeviceRecord& device, const orx_depth_filter_config& config) {
  return through_channel(device, kDepthFilterUnsupported,
                         [&](platform::VendorControlChannel& channel) { return channel.set_depth_filter(config); });
}

orx_status backend_get_exposure(const DeviceRecord& device, orx_exposure_config& out) {
  return through_channel(device, kExposureUnsupported,
                         [&](platform::VendorControlChannel& channel) { return channel.get_exposure(out); });
}

orx_status backend_set_exposure(const DeviceRecord& device, const orx_exposure_config& config) {
  return through_channel(device, kExposureUnsupported,
                         [&](platform::VendorControlChannel& channel) { return channel.set_exposure(config); });
}

// These operations fail with UNSUPPORTED without looking at the device, whichever camera is
// passed.
orx_status backend_get_firmware_info(const DeviceRecord&, orx_firmware_info&) {
  return fail(ORX_STATUS_UNSUPPORTED, "firmware info is not implemented by the Windows backend yet");
}

orx_status backend_get_clock(const DeviceRecord&, orx_device_clock&) {
  return fail(ORX_STATUS_UNSUPPORTED, "device clock is not implemented by the Windows backend yet");
}

orx_status backend_get_temperature(const DeviceRecord&, orx_temperature&) {
  return fail(ORX_STATUS_UNSUPPORTED, "SoC temperature is not supported by this backend");
}

orx_status backend_get_imu_sample(const DeviceRecord&, orx_imu_sample&) {
  return fail(ORX_STATUS_UNSUPPORTED, "IMU sampling is not implemented by the Windows backend yet");
}

orx_status backend_get_illumination(const DeviceRecord&, orx_illumination&) {
  return fail(ORX_STATUS_UNSUPPORTED, "illumination control is not implemented by the Windows backend yet");
}

orx_status backend_set_illumination(const DeviceRecord&, const orx_illumination&) {
  return fail(ORX_STATUS_UNSUPPORTED, "illumination control is not implemented by the Windows backend yet");
}

orx_status backend_download_file(const DeviceRecord& device, uint32_t kind, const char* path,
                                 orx_upload_progress_callback progress, void* user) {
  // Bad arguments are refused before any channel is opened.
  if (kind != ORX_FILE_KIND_CALIBRATION || path == nullptr) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, "download arguments are invalid (only calibration can be downloaded)");
  }
  // The whole archive is read into memory first, so nothing is written to `path` unless the read
  // succeeded, and a failed read leaves an existing file as it was.
  std::vector<uint8_t> archive;
  const orx_status status = through_channel(device, kDownloadUnsupported, [&](platform::VendorControlChannel& channel) {
    return channel.read_calibration_archive(archive);
  });
  if (status != ORX_STATUS_OK) return status;

  if (const orx_status written = write_through_temporary(path, archive); written != ORX_STATUS_OK) return written;
  // Progress is reported once, only after the file is in place, with both counts equal to the
  // archive size.
  if (progress != nullptr) progress(archive.size(), archive.size(), user);
  return ORX_STATUS_OK;
}

}  // namespace orx
