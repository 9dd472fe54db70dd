// The USB half of the platform layer: device interfaces listed by class GUID with their device
// paths, and a vendor interface opened by path with bulk pipes whose transfers honour a per-pipe
// time-out policy. The file-service transport uses only this header; one implementation lives in sim/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace orx::platform {

// Present device interfaces of a class, in the system's order, as UTF-8 device paths.
// Empty when the class has none or cannot be listed.
std::vector<std::string> enumerate_device_interfaces(const Guid& interface_class);

struct InterfaceDescriptor {
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  uint8_t endpoint_count = 0;
};

enum class PipeType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };

struct PipeInfo {
  PipeType type = PipeType::Bulk;
  uint8_t pipe_id = 0;  // endpoint address; bit 7 set for IN
  uint16_t max_packet_size = 0;
};

// The outcome of one platform call: ok, or a system error code with its message text (the
// message may be empty when the system has none for that code).
struct UsbResult {
  bool ok = true;
  uint32_t error_code = 0;
  std::string error_message;

  static UsbResult success() { return {}; }
  static UsbResult failure(uint32_t code, std::string message) { return {false, code, std::move(message)}; }
};

// System error codes the layer reports.
inline constexpr uint32_t kErrorSemTimeout = 121;  // a transfer's time-out expired
inline constexpr uint32_t kErrorDeviceNotConnected = 1167;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorInvalidParameter = 87;

// An opened vendor interface (the device file and its WinUSB-style handle together).
class UsbInterface {
 public:
  virtual ~UsbInterface() = default;
  // The descriptor of an alternate setting; false when it cannot be read.
  virtual bool query_interface_settings(uint8_t alternate_setting, InterfaceDescriptor& out) = 0;
  // The pipe at an endpoint index of an alternate setting; false when there is none.
  virtual bool query_pipe(uint8_t alternate_setting, uint8_t endpoint_index, PipeInfo& out) = 0;
  // Sets the time-out policy used by later transfers on this pipe (0: wait forever).
  virtual UsbResult set_pipe_timeout(uint8_t pipe_id, uint32_t timeout_ms) = 0;
  // One synchronous bulk OUT transfer; `transferred` receives the bytes sent.
  virtual UsbResult write_pipe(uint8_t pipe_id, const uint8_t* data, size_t length, size_t& transferred) = 0;
  // One synchronous bulk IN transfer of at most `capacity` bytes.
  virtual UsbResult read_pipe(uint8_t pipe_id, uint8_t* buffer, size_t capacity, size_t& transferred) = 0;
};

enum class UsbOpenStage { Opened, CreateFileFailed, InitializeFailed };

struct UsbOpenResult {
  UsbOpenStage stage = UsbOpenStage::CreateFileFailed;
  std::unique_ptr<UsbInterface> usb;  // set only when stage is Opened
};

// Opens the device file at `device_path` and initialises the vendor-interface driver on it.
UsbOpenResult open_usb_interface(const std::string& device_path);

}  // namespace orx::platform
