// Checks made before a USB package upload touches the device library: a serial is given, and the package is a
// regular file whose name ends in ".tar.gz".
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "device_management/usb_package_upload.h"
#include "core/sdk_binding.h"
#include "base/utf8.h"

namespace orx::device_management {

// Returns one of two static descriptions chosen by kind; any kind other than firmware gets the
// calibration one. `upload_body` reads its path argument name and its thread-failure prefix from
// here.
const UsbPackageInfo& usb_package_info(UsbPackageKind kind) {
  static const UsbPackageInfo kFirmware{"upload_firmware_usb",  "packagePath",      1,
                                        "OTA firmware package", "firmware package", "USB OTA thread failed: "};
  static const UsbPackageInfo kCalibration{
      "upload_calibration_usb", "calibrationPackage",  2,
      "calibration package",    "calibration package", "USB calibration thread failed: "};
  return kind == UsbPackageKind::firmware ? kFirmware : kCalibration;
}

std::optional<std::string> require_usb_serial(const std::string& serial) {
  // A serial made only of whitespace counts as missing, the same as an empty one.
  if (base::trim_unicode_space(serial).empty()) {
    return "USB update requires a device serial number: connect a Dravolune Q218 first";
  }
  return std::nullopt;
}

std::optional<std::string> check_usb_package_path(const std::string& path, const std::string& label) {
  struct stat st {};
  // `stat` follows links, so a link to a regular file passes; a directory or a failed `stat` is
  // refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return "USB " + label + " does not exist or is not a regular file: " + base::echo_plain(path, base::kPathEchoShown);
  }
  const std::string name = base::utf8_lossy(std::filesystem::path(path).filename().string());
  static constexpr std::string_view kSuffix = ".tar.gz";
  // Case-sensitive check on the file name only: "pkg.TAR.GZ" is refused, while a name that is
  // exactly ".tar.gz" passes.
  if (name.size() >= kSuffix.size() && std::string_view(name).substr(name.size() - kSuffix.size()) == kSuffix) {
    return std::nullopt;
  }
  return "USB " + label + " only accepts .tar.gz packages, got: " + name;
}

// `ordered_json` keeps sentBytes before totalBytes in the reply.
nlohmann::ordered_json upload_progress_json(uint64_t sent, uint64_t total) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sentBytes"] = sent;
  out["totalBytes"] = total;
  return out;
}

}  // namespace orx::device_management
