// Exposure commands; see exposure_commands.h.
#include "device_commands/exposure_commands.h"

#include <algorithm>

#include "device_commands/control_sequence.h"
#include "host/json_args.h"

namespace orx::device_commands {
namespace {

// The record as the argument reader knows it; the seventh member may be left out.
struct ExposureFields {
  static constexpr std::string_view record_name = "ExposureSettingsDto";
  bool ae_enabled = false;
  std::uint8_t ae_setpoint = 0;
  std::uint32_t shutter_us = 0;
  std::uint16_t again_x100 = 0, dgain_x100 = 0, ispgain_x100 = 0;
  std::optional<bool> clamped;
  template <class V>
  void fields(V& v) {
    v("aeEnabled", ae_enabled);
    v("aeSetpoint", ae_setpoint);
    v("shutterUs", shutter_us);
    v("againX100", again_x100);
    v("dgainX100", dgain_x100);
    v("ispgainX100", ispgain_x100);
    v("clamped", clamped);
  }
};

struct RequestFields {
  static constexpr std::string_view record_name = "ApplyDeviceExposureRequest";
  std::string serial;
  // Kept as raw JSON so that decode_exposure_settings can accept its object and array forms.
  nlohmann::json settings;
  template <class V>
  void fields(V& v) {
    v("serial", serial);
    v("settings", settings);
  }
};

// Always false here, because only clamp_exposure_settings decides whether a reading moved.
ExposureSettingsDto from_sdk(const core::SdkExposure& e) {
  return ExposureSettingsDto{e.ae_enabled, e.ae_setpoint,  e.shutter_us, e.again_x100,
                             e.dgain_x100, e.ispgain_x100, false};
}

}  // namespace

ExposureSettingsDto decode_exposure_settings(const nlohmann::json& value) {
  ExposureFields f;
  // A six-element array gets a null appended, so the reader sees seven values and `clamped` reads
  // as absent. Any other array length except seven is refused here. Objects and seven-element
  // arrays go straight to the reader.
  if (value.is_array() && value.size() == 6) {
    nlohmann::json padded = value;
    padded.push_back(nullptr);
    f = host::decode<ExposureFields>(padded);
  } else if (value.is_array() && value.size() != 7) {
    throw host::DecodeError(
        fmt::format("invalid length {}, expected struct ExposureSettingsDto with 6 or 7 elements", value.size()));
  } else {
    f = host::decode<ExposureFields>(value);
  }
  return ExposureSettingsDto{
      f.ae_enabled, f.ae_setpoint, f.shutter_us, f.again_x100, f.dgain_x100, f.ispgain_x100, f.clamped.value_or(false)};
}

ApplyDeviceExposureRequest decode_apply_exposure_request(const nlohmann::json& value) {
  auto fields = host::decode<RequestFields>(value);
  return ApplyDeviceExposureRequest{fields.serial, decode_exposure_settings(fields.settings)};
}

bool exposure_settings_in_range(const ExposureSettingsDto& s) {
  // For example, a shutter of 29 or 28001 is refused. The setpoint is checked only while AE is on,
  // so setpoint 0 with AE off passes.
  if (s.shutter_us < 30 || s.shutter_us > 28000) return false;
  if (s.again_x100 < 100 || s.again_x100 > 198) return false;
  if (s.dgain_x100 < 100 || s.dgain_x100 > 800) return false;
  if (s.ispgain_x100 < 100 || s.ispgain_x100 > 1600) return false;
  if (s.ae_enabled && (s.ae_setpoint < 1 || s.ae_setpoint > 254)) return false;
  return true;
}

ExposureSettingsDto clamp_exposure_settings(const ExposureSettingsDto& values) {
  ExposureSettingsDto out = values;
  // For example, a shutter of 30000 becomes 28000 and `clamped` ends true. An AE-off setpoint of 0
  // is never moved.
  out.shutter_us = std::clamp<std::uint32_t>(values.shutter_us, 30, 28000);
  out.again_x100 = std::clamp<std::uint16_t>(values.again_x100, 100, 198);
  out.dgain_x100 = std::clamp<std::uint16_t>(values.dgain_x100, 100, 800);
  out.ispgain_x100 = std::clamp<std::uint16_t>(values.ispgain_x100, 100, 1600);
  if (values.ae_enabled) out.ae_setpoint = std::clamp<std::uint8_t>(values.ae_setpoint, 1, 254);
  // Set false before the comparison so the incoming `clamped` flag never counts. An input of {…,
  // clamped=true} with in-range values still yields false.
  out.clamped = false;
  out.clamped = !(out == ExposureSettingsDto{values.ae_enabled, values.ae_setpoint, values.shutter_us,
                                             values.again_x100, values.dgain_x100, values.ispgain_x100, false});
  return out;
}

nlohmann::ordered_json exposure_settings_json(const ExposureSettingsDto& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["aeEnabled"] = s.ae_enabled;
  out["aeSetpoint"] = s.ae_setpoint;
  out["shutterUs"] = s.shutter_us;
  out["againX100"] = s.again_x100;
  out["dgainX100"] = s.dgain_x100;
  out["ispgainX100"] = s.ispgain_x100;
  out["clamped"] = s.clamped;
  return out;
}

CommandResult<ExposureSettingsDto> read_device_exposure(core::NativeState& state, const std::string& serial) {
  return with_control_device<ExposureSettingsDto>(
      state, serial, [](orx_device* device) -> CommandResult<ExposureSettingsDto> {
        auto read = core::read_sdk_exposure(device);
        // A failed SDK read is reported as CONTROL_READ_FAILED. A successful reading is brought
        // into range and flagged.
        if (!read) return control_error("CONTROL_READ_FAILED", "errors.exposureReadFailed", read.error());
        return clamp_exposure_settings(from_sdk(*read));
      });
}

CommandResult<ExposureSettingsDto> apply_device_exposure(core::NativeState& state,
                                                         const ApplyDeviceExposureRequest& request) {
  const ExposureSettingsDto& sent = request.settings;
  // The range check runs before with_control_device, so a refused request never touches the
  // device.
  if (!exposure_settings_in_range(sent))
    return control_error("CONTROL_INVALID_SETTINGS", "errors.exposureApplyFailed", std::string(kExposureRangeText));
  return with_control_device<ExposureSettingsDto>(
      state, request.serial, [&sent](orx_device* device) -> CommandResult<ExposureSettingsDto> {
        auto config = core::prepared_record<orx_exposure_config>();
        config.ae_enabled = sent.ae_enabled ? 1 : 0;
        config.ae_setpoint = sent.ae_setpoint;
        config.shutter_us = sent.shutter_us;
        config.again_x100 = sent.again_x100;
        config.dgain_x100 = sent.dgain_x100;
        config.ispgain_x100 = sent.ispgain_x100;
        // A failed write is reported as CONTROL_APPLY_FAILED and no readback is attempted.
        if (auto written = core::sdk_status_to_result(orx_device_set_exposure(device, &config)); !written)
          return control_error("CONTROL_APPLY_FAILED", "errors.exposureApplyFailed", written.error());
        auto read = core::read_sdk_exposure(device);
        if (!read) return control_error("CONTROL_APPLY_FAILED", "errors.exposureApplyFailed", read.error());
        ExposureSettingsDto back = from_sdk(*read);
        ExposureSettingsDto want = sent;
        // from_sdk always gives `clamped` false, so the request's flag is cleared. The comparison
        // then covers only the six device values, all of which must match exactly.
        want.clamped = false;
        if (!(back == want)) {
          return control_error("CONTROL_APPLY_MISMATCH", "errors.exposureApplyFailed",
                               "device exposure readback does not match the requested configuration");
        }
        // `back` equals the request, which passed the range check, so clamping moves nothing here
        // and `clamped` comes back false.
        return clamp_exposure_settings(back);
      });
}

}  // namespace orx::device_commands
