// The simulated camera's control faults; see sim_control_faults.h. Unknown or mistyped keys leave
// the camera healthy: a fault is only ever switched on on purpose.
#include "platform/sim/sim_control_faults.h"

#include "platform/sim/sim_registry.h"
#include "platform/vendor_controls.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orx::sim {

// Returns a healthy set of faults when the description has no `[control_faults]` table. Inside it,
// a missing key or one of the wrong type gives the default, so the operation stays healthy. For
// the four message keys, only a string switches the failure on; a number there is ignored.
SimControlFaults control_faults_of(const SimCameraConfig& config) {
  SimControlFaults faults;
  const toml::table* table = config.raw["control_faults"].as_table();
  if (table == nullptr) return faults;
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (auto value = (*table)[key].value<std::string>()) return *value;
    return std::nullopt;
  };
  faults.exposure_read_error = text("exposure_read_error");
  faults.exposure_write_error = text("exposure_write_error");
  faults.depth_filter_read_error = text("depth_filter_read_error");
  faults.depth_filter_write_error = text("depth_filter_write_error");
  faults.shutter_offset_us = (*table)["shutter_offset_us"].value_or<int64_t>(0);
  // A missing or non-integer value gives zero, so the threshold is stored exactly as sent.
  faults.confidence_threshold_ulps = static_cast<int32_t>((*table)["confidence_threshold_ulps"].value_or<int64_t>(0));
  faults.minimum_depth_offset_mm = (*table)["minimum_depth_offset_mm"].value_or<double>(0.0);
  return faults;
}

// Only the shutter changes. The offset is added in 64 bits and clamped into the unsigned 32-bit
// range, so a negative sum cannot wrap. For example, shutter 100 with offset -250 gives -150,
// which is stored as 0.
orx_exposure_config exposure_as_stored(const SimControlFaults& faults, const orx_exposure_config& sent) {
  orx_exposure_config stored = sent;
  const int64_t shutter = static_cast<int64_t>(sent.shutter_us) + faults.shutter_offset_us;
  stored.shutter_us = static_cast<uint32_t>(std::clamp<int64_t>(shutter, 0, std::numeric_limits<uint32_t>::max()));
  return stored;
}

// Each `nextafter` moves the threshold one representable float up for a positive ulps count, or
// down for a negative one. For example, 0.5 with 2 ulps becomes the second float above 0.5. The
// depth offset is added in double and then narrowed to float.
orx_depth_filter_config depth_filter_as_stored(const SimControlFaults& faults, const orx_depth_filter_config& sent) {
  orx_depth_filter_config stored = sent;
  const float toward = faults.confidence_threshold_ulps >= 0 ? std::numeric_limits<float>::infinity()
                                                             : -std::numeric_limits<float>::infinity();
  for (int32_t i = 0; i < std::abs(faults.confidence_threshold_ulps); ++i) {
    stored.confidence_threshold = std::nextafter(stored.confidence_threshold, toward);
  }
  stored.minimum_depth_mm =
      static_cast<float>(static_cast<double>(sent.minimum_depth_mm) + faults.minimum_depth_offset_mm);
  return stored;
}

}  // namespace orx::sim

namespace orx::platform {

// Reports unavailable when no attached camera has this serial. It also does so when
// `metadata_source` is missing, is not a string, or is any other text; an empty optional never
// equals either name.
uint32_t device_metadata_source(const std::string& serial) {
  const std::shared_ptr<sim::SimCamera> camera = sim::find_attached_camera(serial);
  if (!camera) return ORX_METADATA_SOURCE_UNAVAILABLE;
  const std::optional<std::string> source = camera->config().raw["metadata_source"].value<std::string>();
  if (source == "uvc_vendor") return ORX_METADATA_SOURCE_UVC_VENDOR;
  if (source == "hid") return ORX_METADATA_SOURCE_HID;
  return ORX_METADATA_SOURCE_UNAVAILABLE;
}

}  // namespace orx::platform
