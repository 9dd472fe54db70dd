// The few device-library calls the USB commands make, each turning a status into the library's own text on
// the calling thread, and a private context that is closed on every path.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orx.h"

namespace orx::device_management {

// None on OK; else the calling thread's last-error text (lossy UTF-8), or "SDK status {n}" when there is none.
std::optional<std::string> sdk_status_to_error(orx_status status);

struct ContextCloser {
  void operator()(orx_context* context) const;  // stops a device-change watch, then destroys
};
struct DeviceReleaser {
  void operator()(orx_device* device) const { orx_device_release(device); }
};
using SdkContextPtr = std::unique_ptr<orx_context, ContextCloser>;
using SdkDevicePtr = std::unique_ptr<orx_device, DeviceReleaser>;

// A private context with a fresh enumeration. On failure `error` holds the text of the step that failed,
// already worded for the USB commands ("failed to open the SDK: ...", "failed to refresh USB devices: ...").
SdkContextPtr open_refreshed_context(std::string& error);

// The camera whose serial field equals `serial` byte for byte, or "SDK device serial {} is not present".
SdkDevicePtr open_device_by_serial(orx_context* context, const std::string& serial, std::string& error);

}  // namespace orx::device_management
