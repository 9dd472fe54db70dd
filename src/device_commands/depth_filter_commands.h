// Depth-filter commands: read the camera's runtime depth filter (confidence threshold, depth range,
// spatial-filter delta) and apply new settings, checked before any lock and compared on read-back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "device_commands/command_result.h"
#include "core/native_state.h"

namespace orx::device_commands {

struct DeviceDepthFilterSettingsDto {
  float confidence_threshold = 0;
  float minimum_depth_mm = 0;
  float maximum_depth_mm = 0;
  std::uint16_t spatial_filter_delta_q4 = 0;
};

struct ApplyDeviceDepthFiltersRequest {
  std::string serial;
  DeviceDepthFilterSettingsDto settings;
};

// Strict readers (object, or array of four / two values); numbers are narrowed to 32-bit floats.
// Throw host::DecodeError with the reason.
DeviceDepthFilterSettingsDto decode_depth_filter_settings(const nlohmann::json& value);
ApplyDeviceDepthFiltersRequest decode_apply_depth_filters_request(const nlohmann::json& value);

inline constexpr std::string_view kConfidenceText = "confidenceThreshold must be finite and within 0..1";
inline constexpr std::string_view kMinimumDepthText = "minimumDepthMm must be finite and not negative";
inline constexpr std::string_view kMaximumDepthText = "maximumDepthMm must be finite and not negative";
inline constexpr std::string_view kDepthOrderText =
    "minimumDepthMm must not exceed maximumDepthMm when both filters are enabled";

// The refusal text, or nothing when the settings may be sent.
std::optional<std::string> check_depth_filter_settings(const DeviceDepthFilterSettingsDto& settings);

// Floats as the shortest decimal that reads back as the same 32-bit value; non-finite as null.
nlohmann::ordered_json depth_filter_settings_json(const DeviceDepthFilterSettingsDto& settings);

CommandResult<DeviceDepthFilterSettingsDto> get_device_depth_filters(core::NativeState& state,
                                                                     const std::string& serial);
CommandResult<DeviceDepthFilterSettingsDto> apply_device_depth_filters(core::NativeState& state,
                                                                       const ApplyDeviceDepthFiltersRequest& request);

}  // namespace orx::device_commands