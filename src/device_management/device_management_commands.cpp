// Adapters between the command bridge and the USB device-management routines. Failures of these commands are
// plain texts (JSON strings), not CommandError objects; a blocking part that throws reports the kind's
// "thread failed" text.
#include "device_management_commands.h"

#include <memory>

#include "host/app_context.hpp"
#include "usb_device_info.h"
#include "usb_package_upload.h"
#include "usb_text.h"

namespace orx::device_management {
namespace {

// Runs `work` on the asynchronous command pool; anything it throws becomes `panic_prefix` + what().
template <typename Work>
void run_blocking(host::Invoke& call, std::string panic_prefix, Work work) {
  host::Resolver resolver = call.resolver();
  const bool queued = call.app().tasks.submit([resolver, panic_prefix = std::move(panic_prefix),
                                                work = std::move(work)]() mutable {
    try {
      work(resolver);
    } catch (const std::exception& e) {
      resolver.reject(utf8_lossy(panic_prefix + e.what()));
    } catch (...) {
      resolver.reject(panic_prefix + "unknown failure");
    }
  });
  if (!queued) resolver.reject(panic_prefix + "the application is shutting down");
}

void query_device_info_command(host::Invoke& call) {
  const std::string serial = call.arg<std::string>("serial");
  run_blocking(call, "USB device info thread failed: ", [serial](const host::Resolver& resolver) {
    const UsbDeviceInfoResult r = query_device_info(serial);
    if (r.info) {
      resolver.resolve(host::Json::parse(usb_device_info_json(*r.info).dump()));
    } else {
      resolver.reject(host::Json(utf8_lossy(r.error)));
    }
  });
}

void upload_command(host::Invoke& call, UsbPackageKind kind) {
  const UsbPackageInfo& info = usb_package_info(kind);
  const std::string serial = call.arg<std::string>("serial");
  const std::string path = call.arg<std::string>(info.path_argument);
  const host::Channel channel = call.channel("onProgress");
  run_blocking(call, info.thread_failure, [serial, path, kind, channel](const host::Resolver& resolver) {
    const UploadProgressSink sink = [&channel](uint64_t sent, uint64_t total) {
      // A message that cannot be sent is dropped; the upload goes on.
      (void)channel.send(host::Json::parse(upload_progress_json(sent, total).dump()));
    };
    const UsbUploadResult r = run_usb_package_upload(serial, path, kind, sink);
    // The resolver delivers every progress message on the channel before this answer.
    if (r.ok) {
      resolver.resolve(host::Json(utf8_lossy(r.text)));
    } else {
      resolver.reject(host::Json(utf8_lossy(r.text)));
    }
  });
}

}  // namespace

bool handle_device_management_command(host::Invoke& call) {
  const std::string& name = call.command();
  try {
    if (name == "query_device_info") {
      query_device_info_command(call);
    } else if (name == "upload_firmware_usb") {
      upload_command(call, UsbPackageKind::firmware);
    } else if (name == "upload_calibration_usb") {
      upload_command(call, UsbPackageKind::calibration);
    } else {
      return false;
    }
  } catch (const host::CallRefused& refused) {
    // The bridge's own refusal (missing or mistyped argument): nothing of the command has run.
    call.resolver().reject(host::Json(std::string(refused.what())));
  }
  return true;
}

}  // namespace orx::device_management
