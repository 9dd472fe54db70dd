// A Windows-shaped GUID for the platform layer: media subtypes and device-interface classes are
// compared by value the way the Windows facilities do, including "first 32-bit word only" tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orx::platform {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional, either case); nothing when malformed.
std::optional<Guid> parse_guid(std::string_view text);
// Lower-case text with braces, as Windows writes it in device paths.
std::string format_guid(const Guid& guid);

// A video subtype whose first word is a FourCC and whose tail is the common media-type base.
constexpr Guid fourcc_subtype(char a, char b, char c, char d) {
  return Guid{static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
                  (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
                  (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24),
              0x0000,
              0x0010,
              {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

inline constexpr Guid kVideoFormatMjpg = fourcc_subtype('M', 'J', 'P', 'G');
inline constexpr Guid kVideoFormatY16 = fourcc_subtype('Y', '1', '6', ' ');
inline constexpr Guid kVideoFormatZ16 = fourcc_subtype('Z', '1', '6', ' ');
inline constexpr Guid kVideoFormatD16 = fourcc_subtype('D', '1', '6', ' ');
inline constexpr Guid kVideoFormatYuy2 = fourcc_subtype('Y', 'U', 'Y', '2');

// Device-interface classes: the generic USB device, the camera's file-service interface, and the
// camera category under which capture sources are linked.
inline constexpr Guid kDeviceInterfaceUsbDevice{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr Guid kDeviceInterfaceFileService{
    0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};
inline constexpr Guid kDeviceInterfaceVideoCamera{
    0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};

}  // namespace orx::platform
