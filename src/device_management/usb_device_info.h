// The camera's firmware version and calibration time, read over its USB file service (GET_INFO) on a private
// device-library context; the blocking work of the command `query_device_info`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "orx.h"

namespace orx::device_management {

struct UsbDeviceInfo {
  std::optional<std::string> firmware_version;
  std::optional<uint64_t> calibration_mtime;

  bool operator==(const UsbDeviceInfo&) const = default;
};

// The two facts from the information text: key=value lines, last line wins, unparsable time -> absent.
UsbDeviceInfo parse_usb_device_info(std::string_view text);

// An unsigned decimal 64-bit number with an optional leading '+'; none for anything else, including "-5",
// a lone sign, an overflow or 0.
std::optional<uint64_t> parse_calibration_mtime(std::string_view value);

// The camera's information text up to its first NUL, or nothing with `error` set (the library's text, or
// a note that the text was empty or blank).
std::optional<std::string> read_device_info_text(const orx_device* device, std::string& error);

// {"firmwareVersion": ..., "calibrationMtime": ...} in that order, absent facts as null.
nlohmann::ordered_json usb_device_info_json(const UsbDeviceInfo& info);

struct UsbDeviceInfoResult {
  std::optional<UsbDeviceInfo> info;
  std::string error;  // the failure text when `info` is empty
};

// Opens a private context, finds the camera by serial (byte for byte), reads its information text and parses
// it. Takes no application lock; releases the device and the context on every path.
UsbDeviceInfoResult query_device_info(const std::string& serial);

}  // namespace orx::device_management