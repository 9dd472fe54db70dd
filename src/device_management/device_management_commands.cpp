// Adapters between the command registry and the USB device-management routines. The registry runs these
// asynchronous bodies on the task pool; a blocking part that throws answers the kind's "thread failed" text
// rather than the registry's generic one.
#include "device_management/device_management_commands.h"

#include "base/exception_text.h"
#include "base/utf8.h"
#include "core/path_argument.h"
#include "core/sdk_binding.h"
#include "device_management/usb_device_info.h"
#include "device_management/usb_package_upload.h"

namespace orx::device_management {
namespace {

host::Outcome failure_text(const std::string& text) {
  return host::Outcome::failure(host::Json(base::utf8_lossy(text)));
}

template <typename Work>
host::Outcome guarded(const char* thread_failure, Work&& work) {
  try {
    return work();
  } catch (const host::CallRefused&) {
    throw;  // the bridge's own refusal of an argument
  } catch (...) {
    return failure_text(std::string(thread_failure) +
                        base::exception_text(std::current_exception(), "unknown failure"));
  }
}

host::Outcome query_device_info_body(const host::Invoke& call) {
  const std::string serial = call.arg<std::string>("serial");
  return guarded("USB device info thread failed: ", [&] {
    const UsbDeviceInfoResult r = query_device_info(serial);
    if (!r.info) return failure_text(r.error);
    // The bridge's JSON keeps keys sorted, so the members arrive as calibrationMtime, firmwareVersion.
    return host::Outcome::ordered(usb_device_info_json(*r.info));
  });
}

host::Outcome upload_body(const host::Invoke& call, UsbPackageKind kind) {
  const UsbPackageInfo& info = usb_package_info(kind);
  const std::string serial = call.arg<std::string>("serial");
  const std::string path = call.arg<std::string>(info.path_argument);
  const host::Channel channel = call.channel("onProgress");
  if (auto problem = core::path_argument_problem(path, core::PathUse::Read, "upload package path"))
    return failure_text(*problem);
  return guarded(info.thread_failure, [&] {
    const UploadProgressSink sink = [&channel](uint64_t sent, uint64_t total) {
      // A message that cannot be sent is dropped; the upload goes on.
      (void)channel.send(host::Json::parse(upload_progress_json(sent, total).dump()));
    };
    const UsbUploadResult r = run_usb_package_upload(serial, path, kind, sink);
    // The resolver delivers every progress message of the channel before this answer.
    return r.ok ? host::Outcome::json(host::Json(base::utf8_lossy(r.text))) : failure_text(r.text);
  });
}

}  // namespace

void register_device_management_commands(core::CommandRegistry& registry) {
  registry.register_body("query_device_info", &query_device_info_body);
  registry.register_body("upload_firmware_usb",
                         [](const host::Invoke& call) { return upload_body(call, UsbPackageKind::firmware); });
  registry.register_body("upload_calibration_usb",
                         [](const host::Invoke& call) { return upload_body(call, UsbPackageKind::calibration); });
}

}  // namespace orx::device_management