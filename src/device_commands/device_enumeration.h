// Device enumeration and bootstrap: every camera of the shared context with its stream profiles, the
// support verdicts of each profile, start-up notices, the runtime capabilities derived from them, and
// the capture-transport commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "device_commands/command_result.h"
#include "core/native_state.h"

namespace orx::device_commands {

struct DeviceSummary {
  std::string id;  // "usb:{vid:04x}:{pid:04x}:{serial}"
  std::string serial;
  std::string model;
  std::string usb_identity;
  std::optional<std::string> firmware;  // never known from enumeration
  std::string state = "available";
  std::string backend;
  std::string control_transport;  // "uvcVendor" or "unavailable"
  bool depth_filter_control_available = false;
};

struct DeviceEnumeration {
  std::vector<DeviceSummary> devices;
  std::vector<nlohmann::json> profiles;     // StreamProfileSummary objects (sorted keys)
  std::vector<nlohmann::json> diagnostics;  // BootstrapDiagnostic objects (sorted keys)
};

struct RuntimeCapabilities {
  bool preview = false;
  bool recording = false;
  bool device_control = false;
};

// Holds the device-library lock from start to end; `refresh` re-reads the camera list first.
CommandResult<DeviceEnumeration> enumerate_devices(core::NativeState& state, bool refresh);

// One profile's verdicts: reason text when unsupported.
std::optional<std::string> preview_unsupported_reason(std::uint32_t kind, std::uint32_t format);
std::optional<std::string> record_unsupported_reason(std::uint32_t kind, std::uint32_t format);
std::optional<std::string> point_cloud_unsupported_reason(std::uint32_t kind, std::uint32_t format,
                                                          bool intrinsics_read);

std::string_view stream_kind_label(std::uint32_t kind);
std::string_view pixel_format_label(std::uint32_t format);
// "{seconds}.{millis:03} UTC epoch", or "unknown UTC epoch" before 1970.
std::string bootstrap_timestamp();

RuntimeCapabilities runtime_capabilities(const DeviceEnumeration& enumeration);

// JSON in declared member order.
nlohmann::ordered_json device_summary_json(const DeviceSummary& device);
nlohmann::ordered_json device_list_json(const std::vector<DeviceSummary>& devices);
nlohmann::ordered_json corvel_bootstrap_json(const DeviceEnumeration& enumeration);

// get_corvel_bootstrap: the enumeration without a refresh, with its capabilities.
CommandResult<nlohmann::ordered_json> get_corvel_bootstrap(core::NativeState& state);

nlohmann::json capture_transport_capabilities();
// Null on success; the plain error text otherwise.
std::optional<std::string> set_capture_transport(std::string_view transport);

}  // namespace orx::device_commands