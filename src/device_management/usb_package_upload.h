// Uploads of firmware and calibration packages to the camera over its USB file service: the input checks, the
// blocking routine on a private device-library context, and the progress hand-off to the caller's sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orx::device_management {

enum class UsbPackageKind { firmware, calibration };

struct UsbPackageInfo {
  const char* command;         // "upload_firmware_usb"
  const char* path_argument;   // "packagePath"
  uint32_t library_kind;       // the device library's file kind
  const char* check_label;     // "OTA firmware package"
  const char* success_label;   // "firmware package"
  const char* thread_failure;  // "USB OTA thread failed: {0}" without the {0}
};

const UsbPackageInfo& usb_package_info(UsbPackageKind kind);

// Called with (sent, total) on the uploading thread, in order, before the routine returns.
using UploadProgressSink = std::function<void(uint64_t sent, uint64_t total)>;

// The failure text, or none when the check passes.
std::optional<std::string> require_usb_serial(const std::string& serial);
std::optional<std::string> check_usb_package_path(const std::string& path, const std::string& label);

struct UsbUploadResult {
  bool ok = false;
  std::string text;  // the success text or the failure text
};

// Blocks until the camera has answered or the upload failed. Takes no application lock.
UsbUploadResult upload_usb_package(const std::string& serial, const std::string& path, UsbPackageKind kind,
                                   const UploadProgressSink& sink);

// The whole blocking part of one upload command: serial check, path check, upload.
UsbUploadResult run_usb_package_upload(const std::string& serial, const std::string& path, UsbPackageKind kind,
                                       const UploadProgressSink& sink);

// {"sentBytes": sent, "totalBytes": total}, both JSON numbers.
nlohmann::ordered_json upload_progress_json(uint64_t sent, uint64_t total);

}  // namespace orx::device_management