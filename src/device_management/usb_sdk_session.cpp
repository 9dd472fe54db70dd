// A private device-library context for one USB command: no device-change callback, no application lock.
#include "base/text.h"
#include "device_management/usb_sdk_session.h"

namespace orx::device_management {

// Both failure paths set `error` and return null; when the refresh fails, the context built just
// before is destroyed on return, so its destructor closes the library context that was opened.
std::unique_ptr<PrivateContext> PrivateContext::open(std::string& error) {
  auto opened = core::open_sdk_context();
  if (!opened) {
    error = "failed to open the SDK: " + opened.error();
    return nullptr;
  }
  std::unique_ptr<PrivateContext> context(new PrivateContext(opened.value()));
  if (auto refreshed = core::sdk_status_to_result(orx_context_refresh(context->context_.handle)); !refreshed) {
    error = "failed to refresh USB devices: " + refreshed.error();
    return nullptr;
  }
  return context;
}

// On failure the handle is null and `error` names the serial, echoed as plain text, followed by
// the library's reason.
core::DeviceHandle PrivateContext::open_device(const std::string& serial, std::string& error) {
  auto device = core::open_device_by_serial(context_.handle, serial);
  if (!device) {
    error = "no device with serial number " + base::echo_plain(serial) + " found: " + device.error();
    return nullptr;
  }
  return core::DeviceHandle(device.value());
}

}  // namespace orx::device_management
