// Depth-filter commands; see depth_filter_commands.h.
#include "device_commands/depth_filter_commands.h"

#include <cmath>

#include "device_commands/control_sequence.h"
#include "device_commands/float_text.h"
#include "host/json_args.h"

namespace orx::device_commands {
namespace {

// Decode target for the settings record: the three depth values are read as doubles and only
// narrowed to float in decode_depth_filter_settings, and the names passed to v are the JSON keys
// the strict reader expects.
struct FilterFields {
  static constexpr std::string_view record_name = "DeviceDepthFilterSettingsDto";
  double confidence_threshold = 0, minimum_depth_mm = 0, maximum_depth_mm = 0;
  std::uint16_t spatial_filter_delta_q4 = 0;
  template <class V>
  void fields(V& v) {
    v("confidenceThreshold", confidence_threshold);
    v("minimumDepthMm", minimum_depth_mm);
    v("maximumDepthMm", maximum_depth_mm);
    v("spatialFilterDeltaQ4", spatial_filter_delta_q4);
  }
};

// Settings stay raw JSON here so the nested record goes through decode_depth_filter_settings and
// its narrowing rather than being decoded a second way.
struct RequestFields {
  static constexpr std::string_view record_name = "ApplyDeviceDepthFiltersRequest";
  std::string serial;
  nlohmann::json settings;
  template <class V>
  void fields(V& v) {
    v("serial", serial);
    v("settings", settings);
  }
};

// Aggregate initialisation, so the argument order must follow the member order of
// DeviceDepthFilterSettingsDto: threshold, minimum, maximum, delta.
DeviceDepthFilterSettingsDto from_sdk(const core::SdkDepthFilter& f) {
  return {f.confidence_threshold, f.minimum_depth_mm, f.maximum_depth_mm, f.spatial_filter_delta_q4};
}

// One 32-bit float step at 1.0: the read-back may round the threshold by this much.
constexpr float kConfidenceTolerance = 1.1920929e-07f;

}  // namespace

// Narrowing happens at decode time, so the check, the write and the read-back comparison all use
// the 32-bit value that is actually sent to the camera.
DeviceDepthFilterSettingsDto decode_depth_filter_settings(const nlohmann::json& value) {
  auto f = host::decode<FilterFields>(value);
  return {narrow_to_f32(f.confidence_threshold), narrow_to_f32(f.minimum_depth_mm), narrow_to_f32(f.maximum_depth_mm),
          f.spatial_filter_delta_q4};
}

ApplyDeviceDepthFiltersRequest decode_apply_depth_filters_request(const nlohmann::json& value) {
  auto fields = host::decode<RequestFields>(value);
  return {fields.serial, decode_depth_filter_settings(fields.settings)};
}

// Tests run in order and only the first refusal is returned; for example, threshold 1.5 with
// minimum -1 yields only kConfidenceText. isfinite is needed because a NaN would pass both range
// comparisons.
std::optional<std::string> check_depth_filter_settings(const DeviceDepthFilterSettingsDto& s) {
  if (!std::isfinite(s.confidence_threshold) || s.confidence_threshold < 0.0f || s.confidence_threshold > 1.0f)
    return std::string(kConfidenceText);
  // Each bound is named in its own refusal, so the user knows which field to correct.
  if (!std::isfinite(s.minimum_depth_mm) || s.minimum_depth_mm < 0.0f) return std::string(kMinimumDepthText);
  if (!std::isfinite(s.maximum_depth_mm) || s.maximum_depth_mm < 0.0f) return std::string(kMaximumDepthText);
  // A zero bound counts as a disabled filter, so the order is only checked when both are non-zero:
  // minimum 500 with maximum 0 passes, while minimum 500 with maximum 300 is refused.
  if (s.minimum_depth_mm != 0.0f && s.maximum_depth_mm != 0.0f && s.minimum_depth_mm > s.maximum_depth_mm)
    return std::string(kDepthOrderText);
  return std::nullopt;
}

// Keys go out in declared order; each float goes through shortest_f32_json and is reparsed so its
// plain-JSON value becomes an ordered_json node.
nlohmann::ordered_json depth_filter_settings_json(const DeviceDepthFilterSettingsDto& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["confidenceThreshold"] = nlohmann::ordered_json::parse(shortest_f32_json(s.confidence_threshold).dump());
  out["minimumDepthMm"] = nlohmann::ordered_json::parse(shortest_f32_json(s.minimum_depth_mm).dump());
  out["maximumDepthMm"] = nlohmann::ordered_json::parse(shortest_f32_json(s.maximum_depth_mm).dump());
  out["spatialFilterDeltaQ4"] = s.spatial_filter_delta_q4;
  return out;
}

// Lock, context and open failures come from with_control_device; only a failed filter read is
// reported here, as CONTROL_READ_FAILED.
CommandResult<DeviceDepthFilterSettingsDto> get_device_depth_filters(core::NativeState& state,
                                                                     const std::string& serial) {
  return with_control_device<DeviceDepthFilterSettingsDto>(
      state, serial, [](orx_device* device) -> CommandResult<DeviceDepthFilterSettingsDto> {
        auto read = core::read_sdk_depth_filter(device);
        if (!read) return control_error("CONTROL_READ_FAILED", "errors.controlReadFailed", read.error());
        return from_sdk(*read);
      });
}

// Settings are checked before with_control_device, so a refused request never takes the
// device-library lock or opens the camera.
CommandResult<DeviceDepthFilterSettingsDto> apply_device_depth_filters(core::NativeState& state,
                                                                       const ApplyDeviceDepthFiltersRequest& request) {
  const DeviceDepthFilterSettingsDto& sent = request.settings;
  if (auto refused = check_depth_filter_settings(sent))
    return control_error("CONTROL_INVALID_SETTINGS", "errors.controlApplyFailed", *refused);
  return with_control_device<DeviceDepthFilterSettingsDto>(
      state, request.serial, [&sent](orx_device* device) -> CommandResult<DeviceDepthFilterSettingsDto> {
        // Write, read back, then compare; a failed write and a failed read-back are both reported
        // as CONTROL_APPLY_FAILED, and only a completed but differing read-back gives
        // CONTROL_APPLY_MISMATCH.
        auto config = core::prepared_record<orx_depth_filter_config>();
        config.confidence_threshold = sent.confidence_threshold;
        config.minimum_depth_mm = sent.minimum_depth_mm;
        config.maximum_depth_mm = sent.maximum_depth_mm;
        config.spatial_filter_delta_q4 = sent.spatial_filter_delta_q4;
        if (auto written = core::sdk_status_to_result(orx_device_set_depth_filter(device, &config)); !written)
          return control_error("CONTROL_APPLY_FAILED", "errors.controlApplyFailed", written.error());
        auto read = core::read_sdk_depth_filter(device);
        if (!read) return control_error("CONTROL_APPLY_FAILED", "errors.controlApplyFailed", read.error());
        const DeviceDepthFilterSettingsDto back = from_sdk(*read);
        // The threshold may differ by one float step, e.g. sent 0.5 and read 0.5 + 1e-7 still
        // matches; depths and delta must be exactly equal.
        const bool same = std::fabs(back.confidence_threshold - sent.confidence_threshold) <= kConfidenceTolerance &&
                          back.minimum_depth_mm == sent.minimum_depth_mm &&
                          back.maximum_depth_mm == sent.maximum_depth_mm &&
                          back.spatial_filter_delta_q4 == sent.spatial_filter_delta_q4;
        if (!same) {
          return control_error("CONTROL_APPLY_MISMATCH", "errors.controlApplyFailed",
                               "device depth-filter readback does not match the requested configuration");
        }
        // The reply carries the values read back from the camera, not the request.
        return back;
      });
}

}  // namespace orx::device_commands
