// Device-library calls of the USB commands on a private context: enumeration, lookup by exact serial and the
// status-to-text conversion, all on the calling thread so the per-thread last error is the right one.
#include "usb_sdk_session.h"

#include <cstring>

#include "usb_text.h"

namespace orx::device_management {

std::optional<std::string> sdk_status_to_error(orx_status status) {
  if (status == ORX_STATUS_OK) return std::nullopt;
  const char* text = orx_get_last_error();
  if (text == nullptr) return "SDK status " + std::to_string(status);
  return utf8_lossy(text);
}

void ContextCloser::operator()(orx_context* context) const {
  (void)orx_context_set_device_changed_callback(context, 0, nullptr, nullptr);
  orx_context_destroy(context);
}

SdkContextPtr open_refreshed_context(std::string& error) {
  orx_context* raw = nullptr;
  if (auto e = sdk_status_to_error(orx_context_create(&raw))) {
    error = "failed to open the SDK: " + *e;
    return nullptr;
  }
  if (raw == nullptr) {
    error = "failed to open the SDK: SDK returned a null context";
    return nullptr;
  }
  SdkContextPtr context(raw);
  if (auto e = sdk_status_to_error(orx_context_refresh(context.get()))) {
    error = "failed to refresh USB devices: " + *e;
    return nullptr;
  }
  return context;
}

SdkDevicePtr open_device_by_serial(orx_context* context, const std::string& serial, std::string& error) {
  const size_t count = orx_context_get_device_count(context);
  for (size_t i = 0; i < count; ++i) {
    orx_device_info info;
    std::memset(&info, 0, sizeof info);
    info.size = ORX_DEVICE_INFO_SIZE;
    info.version = ORX_ABI_VERSION;
    if (auto e = sdk_status_to_error(orx_context_get_device_info(context, i, &info))) {
      error = *e;
      return nullptr;
    }
    const void* nul = std::memchr(info.serial, 0, sizeof info.serial);
    if (nul == nullptr) {
      error = "SDK returned an unterminated 32-byte string";
      return nullptr;
    }
    if (utf8_lossy(std::string_view(info.serial, static_cast<const char*>(nul) - info.serial)) != serial) continue;
    orx_device* device = nullptr;
    if (auto e = sdk_status_to_error(orx_context_open_device(context, i, &device))) {
      error = *e;
      return nullptr;
    }
    if (device == nullptr) {
      error = "SDK returned a null device";
      return nullptr;
    }
    return SdkDevicePtr(device);
  }
  error = "SDK device serial " + serial + " is not present";
  return nullptr;
}

}  // namespace orx::device_management
