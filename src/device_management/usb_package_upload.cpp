// The blocking routine of the USB package uploads: a private context, the camera found by exact serial, and
// the device library streaming the file while progress goes to the caller's sink on this thread.
#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/text.h"
#include "device_management/usb_package_upload.h"
#include "device_management/usb_sdk_session.h"
#include "base/utf8.h"

namespace orx::device_management {

namespace {

void upload_progress_trampoline(uint64_t sent, uint64_t total, void* user) {
  if (user == nullptr) return;
  const auto& sink = *static_cast<const UploadProgressSink*>(user);
  if (sink) sink(sent, total);
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

UsbUploadResult upload_usb_package(const std::string& serial, const std::string& path, UsbPackageKind kind,
                                   const UploadProgressSink& sink) {
  const UsbPackageInfo& info = usb_package_info(kind);
  if (auto e = require_usb_serial(serial)) return {false, *e};
  if (!is_regular_file(path)) {
    return {false, "the USB update package does not exist or is not a regular file: " +
                       base::echo_plain(path, base::kPathEchoShown)};
  }
  std::string error;
  // Declared in this order so the device is released before the context is closed, on every path.
  std::unique_ptr<PrivateContext> context = PrivateContext::open(error);
  if (!context) return {false, error};
  core::DeviceHandle device = context->open_device(serial, error);
  if (!device) return {false, error};
  if (path.find('\0') != std::string::npos) {
    return {false, "USB update failed: upload package path contains a NUL byte"};
  }

  std::array<char, 512> completion{};
  const orx_status status =
      orx_device_upload_file(device.get(), info.library_kind, path.c_str(), 1, &upload_progress_trampoline,
                             const_cast<UploadProgressSink*>(&sink), completion.data(), completion.size());
  if (auto r = core::sdk_status_to_result(status); !r) return {false, "USB update failed: " + r.error()};
  completion.back() = '\0';
  const std::string text = base::utf8_lossy(completion.data());
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (!trimmed.empty()) return {true, std::string(trimmed)};
  return {true, std::string("Uploaded ") + info.success_label + "; the device is restarting its service"};
}

UsbUploadResult run_usb_package_upload(const std::string& serial, const std::string& path, UsbPackageKind kind,
                                       const UploadProgressSink& sink) {
  if (auto e = require_usb_serial(serial)) return {false, *e};
  if (auto e = check_usb_package_path(path, usb_package_info(kind).check_label)) return {false, *e};
  return upload_usb_package(serial, path, kind, sink);
}

}  // namespace orx::device_management