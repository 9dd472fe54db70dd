// Reading the camera's information text over USB on a private context: open, refresh, find the camera by
// serial, GET_INFO, release. No application lock is taken, so it can run beside a live session.
#include "device_management/usb_device_info.h"

#include <vector>

#include "device_management/usb_sdk_session.h"
#include "base/utf8.h"

namespace orx::device_management {

namespace {

constexpr size_t kInfoTextCapacity = 16384;

}  // namespace

std::optional<std::string> read_device_info_text(const orx_device* device, std::string& error) {
  std::vector<char> buffer(kInfoTextCapacity, '\0');
  if (auto r = core::sdk_status_to_result(orx_device_get_info_text(device, buffer.data(), buffer.size())); !r) {
    error = r.error();
    return std::nullopt;
  }
  buffer.back() = '\0';
  std::string text = base::utf8_lossy(buffer.data());
  if (base::trim_unicode_space(text).empty()) {
    error = "the device returned empty device information";
    return std::nullopt;
  }
  return text;
}

UsbDeviceInfoResult query_device_info(const std::string& serial) {
  std::string error;
  std::unique_ptr<PrivateContext> context = PrivateContext::open(error);
  if (!context) return {std::nullopt, error};
  std::optional<std::string> text;
  {
    core::DeviceHandle device = context->open_device(serial, error);
    if (!device) return {std::nullopt, error};
    text = read_device_info_text(device.get(), error);
  }  // the device is released right after reading, before the context closes
  if (!text) return {std::nullopt, "failed to read device info: " + error};
  return {parse_usb_device_info(*text), {}};
}

}  // namespace orx::device_management