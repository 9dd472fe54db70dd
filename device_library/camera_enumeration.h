// Finding the cameras: the capture sources that belong to a Q218 (serial and interface number
// from the symbolic link, the one accepted native media type) and their grouping into one
// DeviceRecord per camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_record.h"
#include "platform/guid.h"
#include "platform/media_foundation.h"

namespace orx {

inline constexpr uint16_t kVendorId = 0xA5E7;
inline constexpr uint16_t kProductId = 0x4301;
inline constexpr uint8_t kNoInterfaceNumber = 0xFF;
inline constexpr const char* kBackendName = "simulated";

// One accepted capture interface of a camera.
struct MediaFoundationSource {
  std::string symbolic_link;
  std::string serial;
  std::string friendly_name;
  uint8_t interface_number = kNoInterfaceNumber;
  platform::Guid native_subtype;
  orx_stream_profile profile{};
};

// "ORX" and 16 hexadecimal digits found anywhere in the text (any case), upper-cased.
std::optional<std::string> extract_device_serial(std::string_view text);

// The "&mi_" number of a link; kNoInterfaceNumber when the link has none, too few characters
// follow it, or they hold no hexadecimal digit.
uint8_t parse_interface_number(std::string_view symbolic_link);

// The profile of the first accepted row that this native type matches, if any.
std::optional<orx_stream_profile> match_native_media_type(const platform::NativeMediaType& type);

// Lists the accepted capture interfaces of attached cameras; throws platform::PlatformError.
std::vector<MediaFoundationSource> enumerate_media_foundation_sources();

// Groups sources into cameras: ascending serial, one Depth16 and two other sources each, the
// others ordered by interface number into LEFT_IR and RIGHT_IR.
std::vector<DeviceRecord> group_sources_into_devices(const std::vector<MediaFoundationSource>& sources);

}  // namespace orx
