// Exposure commands: read the camera's exposure, and apply new settings that are checked before any
// lock is taken and trusted only once read back unchanged.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "device_commands/command_result.h"
#include "core/native_state.h"

namespace orx::device_commands {

struct ExposureSettingsDto {
  bool ae_enabled = false;
  std::uint8_t ae_setpoint = 0;
  std::uint32_t shutter_us = 0;
  std::uint16_t again_x100 = 0;
  std::uint16_t dgain_x100 = 0;
  std::uint16_t ispgain_x100 = 0;
  bool clamped = false;
  bool operator==(const ExposureSettingsDto&) const = default;
};

struct ApplyDeviceExposureRequest {
  std::string serial;
  ExposureSettingsDto settings;
};

// Strict readers of the front end's forms (object, or array of six or seven / two values); throw
// host::DecodeError with the reason.
ExposureSettingsDto decode_exposure_settings(const nlohmann::json& value);
ApplyDeviceExposureRequest decode_apply_exposure_request(const nlohmann::json& value);

inline constexpr std::string_view kExposureRangeText =
    "exposure must be shutter 30..28000 us, again 100..198, dgain 100..800, ispgain 100..1600, and setpoint 1..254 "
    "when AE is on";

bool exposure_settings_in_range(const ExposureSettingsDto& settings);
// Values read from a camera brought into the accepted ranges; `clamped` tells whether any moved.
ExposureSettingsDto clamp_exposure_settings(const ExposureSettingsDto& values);

nlohmann::ordered_json exposure_settings_json(const ExposureSettingsDto& settings);

CommandResult<ExposureSettingsDto> read_device_exposure(core::NativeState& state, const std::string& serial);
CommandResult<ExposureSettingsDto> apply_device_exposure(core::NativeState& state,
                                                         const ApplyDeviceExposureRequest& request);

}  // namespace orx::device_commands