// The backend's record of one camera (DeviceRecord) and of one of its streams (StreamEntry): what a
// context lists, what a device handle copies, and what streams and pipelines are opened from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orx.h"

namespace orx {

struct StreamEntry {
  orx_stream_profile profile{};  // header {32, 1}, kind as assigned by grouping
  std::string symbolic_link;     // the capture interface to open
  uint8_t interface_number = 0xFF;
  std::string native_format;       // empty as the backend builds it
  std::string native_description;  // empty as the backend builds it
  uint64_t native_value = 1;
  uint32_t native_flags = 0;
  std::string further_text;  // empty here; compared by the device monitor
  // Fields this backend leaves zero or empty.
  uint8_t reserved_byte = 0;
  std::array<uint8_t, 16> reserved_block0{};
  std::array<uint8_t, 16> reserved_block1{};
  uint32_t reserved_word = 0;
  std::string reserved_text;
};

struct DeviceRecord {
  orx_device_info info{};            // header {168, 1}
  std::string further_text;          // empty as the backend builds it
  std::vector<StreamEntry> streams;  // depth, left infrared, right infrared
  std::string firmware_version;      // empty here
  uint32_t calibration_mtime = 0;
};

}  // namespace orx

// A device handle: a private copy of one DeviceRecord, independent of its context.
struct orx_device {
  orx::DeviceRecord record;
};
