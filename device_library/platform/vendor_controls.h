// The vendor-control channel of the platform layer: what a UVC extension unit would carry
// (depth intrinsics, exposure, depth filter, the calibration archive). A camera without the channel
// yields no channel, and the backend then answers as a plain UVC camera must: unsupported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orx.h"

namespace orx::platform {

// The outcome of one vendor request: ok, or a library status with its message.
struct VendorResult {
  orx_status status = ORX_STATUS_OK;
  std::string message;

  bool ok() const { return status == ORX_STATUS_OK; }
  static VendorResult success() { return {}; }
  static VendorResult failure(orx_status status, std::string message) { return {status, std::move(message)}; }
};

class VendorControlChannel {
 public:
  virtual ~VendorControlChannel() = default;
  // Intrinsics of the stream whose capture interface has this link, at the given geometry.
  virtual VendorResult get_intrinsics(const std::string& symbolic_link, uint32_t width, uint32_t height,
                                      orx_intrinsics& out) = 0;
  virtual VendorResult get_exposure(orx_exposure_config& out) = 0;
  virtual VendorResult set_exposure(const orx_exposure_config& config) = 0;
  virtual VendorResult get_depth_filter(orx_depth_filter_config& out) = 0;
  virtual VendorResult set_depth_filter(const orx_depth_filter_config& config) = 0;
  // The bytes of the camera's calibration.tar.gz.
  virtual VendorResult read_calibration_archive(std::vector<uint8_t>& out) = 0;
};

struct VendorChannelOpen {
  bool device_present = false;                    // false: no camera with this serial is attached
  std::unique_ptr<VendorControlChannel> channel;  // null when the camera has no vendor controls
};

// The channel of the attached camera with this serial.
VendorChannelOpen open_vendor_control_channel(const std::string& serial);

// The metadata source (orx_metadata_source) the attached camera announces; UNAVAILABLE when unknown.
uint32_t device_metadata_source(const std::string& serial);

}  // namespace orx::platform
