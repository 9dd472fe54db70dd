// Parsing of the camera's information text into the firmware version and the calibration time. Kept apart from
// the device calls so the parsing rules can be tested on their own.
#include <charconv>

#include "device_management/usb_device_info.h"
#include "base/utf8.h"

namespace orx::device_management {

std::optional<uint64_t> parse_calibration_mtime(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // from_chars alone would accept neither '+' nor '-', but it must also see only digits: an empty rest or a
  // second sign is refused here, and a partial parse ("12ab") by the end check.
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  uint64_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc{} || end != value.data() + value.size() || out == 0) return std::nullopt;
  return out;
}

UsbDeviceInfo parse_usb_device_info(std::string_view text) {
  UsbDeviceInfo info;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::trim_unicode_space(line.substr(0, eq));
    const std::string_view value = base::trim_unicode_space(line.substr(eq + 1));
    if (key == "firmware_version") {
      if (!value.empty()) info.firmware_version = std::string(value);
    } else if (key == "calibration_mtime") {
      info.calibration_mtime = parse_calibration_mtime(value);
    }
  }
  return info;
}

nlohmann::ordered_json usb_device_info_json(const UsbDeviceInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["firmwareVersion"] = info.firmware_version ? nlohmann::ordered_json(*info.firmware_version) : nullptr;
  out["calibrationMtime"] = info.calibration_mtime ? nlohmann::ordered_json(*info.calibration_mtime) : nullptr;
  return out;
}

}  // namespace orx::device_management