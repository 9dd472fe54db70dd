// Stream profiles, native profiles, intrinsics and the runtime controls of a device handle: every
// record and value is checked here, before the backend is asked, so invalid requests never reach it.
#include <cmath>

#include "backend.h"
#include "device_controls.h"
#include "flat_interface.h"

namespace orx {

// Accepts a config only when every field is in range, e.g. shutter_us 28001 or again_x100 199 is
// rejected; the limits must stay in step with the text of kSetExposure.
bool exposure_config_valid(const orx_exposure_config& c) {
  if (!check_abi_output(c.size, c.version, ORX_EXPOSURE_CONFIG_SIZE)) return false;
  if (c.ae_enabled > 1 || c.reserved0 != 0 || c.reserved1 != 0) return false;
  if (c.shutter_us < 30 || c.shutter_us > 28000) return false;
  if (c.again_x100 < 100 || c.again_x100 > 198) return false;
  if (c.dgain_x100 < 100 || c.dgain_x100 > 800) return false;
  if (c.ispgain_x100 < 100 || c.ispgain_x100 > 1600) return false;
  // The setpoint is checked only when AE is on, so ae_enabled 0 with ae_setpoint 0 passes, while
  // ae_enabled 1 with ae_setpoint 255 fails.
  if (c.ae_enabled == 1 && (c.ae_setpoint < 1 || c.ae_setpoint > 254)) return false;
  return true;
}

// Checks the ABI header, the confidence range 0..1, non-negative finite depth limits, their order
// and the reserved field, in that order.
bool depth_filter_config_valid(const orx_depth_filter_config& c) {
  if (!check_abi_output(c.size, c.version, ORX_DEPTH_FILTER_CONFIG_SIZE)) return false;
  // isfinite comes first because a NaN makes both range comparisons false and would otherwise be
  // accepted.
  if (!std::isfinite(c.confidence_threshold) || c.confidence_threshold < 0.0f || c.confidence_threshold > 1.0f) {
    return false;
  }
  // Same reason as for the threshold: a NaN or infinite limit would slip past the negative and
  // ordering tests below.
  if (!std::isfinite(c.minimum_depth_mm) || !std::isfinite(c.maximum_depth_mm)) return false;
  if (c.minimum_depth_mm < 0.0f || c.maximum_depth_mm < 0.0f) return false;
  // The order is enforced only when both limits are positive, so min 500 with max 0 passes, while
  // min 500 with max 300 fails.
  if (c.minimum_depth_mm > 0.0f && c.maximum_depth_mm > 0.0f && c.minimum_depth_mm > c.maximum_depth_mm) return false;
  return c.reserved == 0;
}

// Each switch must be 0 or 1 and the reserved field must be zero; a value of 2 in either switch is
// rejected.
bool illumination_valid(const orx_illumination& c) {
  return check_abi_output(c.size, c.version, ORX_ILLUMINATION_SIZE) && c.projector_on <= 1 && c.flood_on <= 1 &&
         c.reserved == 0;
}

// Returns the first stream entry that is Depth16 little-endian depth, or nullptr. The pointer
// points into record.streams, so it stays valid only while that vector is unchanged. The control
// paths use it only to test for presence.
const StreamEntry* depth_profile_for_control(const DeviceRecord& record) {
  for (const StreamEntry& entry : record.streams) {
    if (entry.profile.stream_kind == ORX_STREAM_KIND_DEPTH &&
        entry.profile.pixel_format == ORX_PIXEL_FORMAT_DEPTH16_LE) {
      return &entry;
    }
  }
  return nullptr;
}

namespace {

// record_message is the text of every INVALID_ARGUMENT failure for a control, and name is appended
// to the UNSUPPORTED message when the device has no Depth16 profile.
struct Control {
  const char* record_message;
  const char* name;
};

constexpr Control kGetDepthFilter{"depth filter config output is null, too small, or uses an unsupported ABI version",
                                  "runtime depth-filter control"};
constexpr Control kSetDepthFilter{"depth filter configuration is invalid", "runtime depth-filter control"};
constexpr Control kGetExposure{"exposure config output is null, too small, or uses an unsupported ABI version",
                               "runtime exposure control"};
// The ranges listed here repeat the checks in exposure_config_valid.
constexpr Control kSetExposure{
    "exposure configuration is invalid: ae_enabled 0/1, shutter 30..28000 us, again 100..198, dgain 100..800, "
    "ispgain 100..1600, setpoint 1..254 when AE is on",
    "runtime exposure control"};
constexpr Control kGetFirmwareInfo{"firmware info output is null, too small, or uses an unsupported ABI version",
                                   "firmware info"};
constexpr Control kGetClock{"device clock output is null, too small, or uses an unsupported ABI version",
                            "device clock"};
constexpr Control kGetTemperature{"temperature output is null, too small, or uses an unsupported ABI version",
                                  "SoC temperature"};
constexpr Control kGetImuSample{"IMU sample output is null, too small, or uses an unsupported ABI version",
                                "IMU sample"};
constexpr Control kGetIllumination{"illumination output is null, too small, or uses an unsupported ABI version",
                                   "illumination control"};
constexpr Control kSetIllumination{"illumination request is null, malformed, or has a switch outside 0/1",
                                   "illumination control"};

// For kSetExposure this reports "device has no Depth16 profile for runtime exposure control".
orx_status no_depth_profile(const Control& control) {
  return fail(ORX_STATUS_UNSUPPORTED, std::string("device has no Depth16 profile for ") + control.name);
}

// Get: record check, Depth16 profile, backend into a zeroed temporary, second check, copy-out.
template <typename Record, typename Backend>
orx_status get_control(const orx_device* device, Record* out, size_t needed, const Control& control,
                       Backend&& backend) {
  return guarded_call([&]() -> orx_status {
    if (device == nullptr || !check_record(out, needed)) {
      return fail(ORX_STATUS_INVALID_ARGUMENT, control.record_message);
    }
    // The Depth16 gate applies to every get_control user, including firmware info, clock,
    // temperature and IMU, so a device without such a profile reports UNSUPPORTED for all of them.
    if (depth_profile_for_control(device->record) == nullptr) return no_depth_profile(control);
    // The backend writes into a local record, so when it fails the caller's output is never
    // touched and the backend's status is returned unchanged.
    Record temporary = make_record<Record>(needed);
    const orx_status status = backend(device->record, temporary);
    if (status != ORX_STATUS_OK) return status;
    // The output header is checked again just before the copy, so the copy uses the header as it
    // stands after the backend call.
    if (!check_record(out, needed)) return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
    copy_out(out, temporary, needed);
    return ORX_STATUS_OK;
  });
}

// Set: record and value checks, Depth16 profile, backend.
template <typename Record, typename Valid, typename Backend>
orx_status set_control(const orx_device* device, const Record* config, const Control& control, Valid&& valid,
                       Backend&& backend) {
  return guarded_call([&]() -> orx_status {
    // Value checks run before the profile lookup, so an invalid config yields INVALID_ARGUMENT
    // even on a device without a Depth16 profile.
    if (device == nullptr || config == nullptr || !valid(*config)) {
      return fail(ORX_STATUS_INVALID_ARGUMENT, control.record_message);
    }
    if (depth_profile_for_control(device->record) == nullptr) return no_depth_profile(control);
    return backend(device->record, *config);
  });
}

}  // namespace
}  // namespace orx

using namespace orx;

extern "C" {

// A null device counts as zero profiles, so a loop bounded by this count does nothing.
size_t orx_device_get_profile_count(const orx_device* device) {
  return device == nullptr ? 0 : device->record.streams.size();
}

// Unlike the other getters, this one does not go through guarded_call. A null device and an
// out-of-range index both give NOT_FOUND, while a bad output record gives INVALID_ARGUMENT.
orx_status orx_device_get_profile(const orx_device* device, size_t index, orx_stream_profile* out_profile) {
  if (device == nullptr || index >= device->record.streams.size()) {
    return fail(ORX_STATUS_NOT_FOUND, "stream profile index is outside the current device");
  }
  if (!check_record(out_profile, ORX_STREAM_PROFILE_SIZE)) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
  }
  copy_out(out_profile, device->record.streams[index].profile);
  return ORX_STATUS_OK;
}

orx_status orx_device_get_native_profile(const orx_device* device, size_t index, orx_native_profile* out_profile) {
  return guarded_call([&]() -> orx_status {
    if (device == nullptr || index >= device->record.streams.size()) {
      return fail(ORX_STATUS_NOT_FOUND, "native profile index is outside the current device");
    }
    if (!check_record(out_profile, ORX_NATIVE_PROFILE_SIZE)) {
      return fail(ORX_STATUS_INVALID_ARGUMENT,
                  "native profile output is null, too small, or uses an unsupported ABI version");
    }
    const StreamEntry& entry = device->record.streams[index];
    // The native profile is built locally from the stream entry and copied out only after every
    // field is set.
    orx_native_profile native = make_record<orx_native_profile>(ORX_NATIVE_PROFILE_SIZE);
    // The stored strings are passed as "%s" arguments, so their text is never read as a format,
    // and each write is bounded by the size of its fixed field.
    format_fixed_text(native.native_format, sizeof native.native_format, "%s", entry.native_format.c_str());
    format_fixed_text(native.description, sizeof native.description, "%s", entry.native_description.c_str());
    native.native_value = entry.native_value;
    native.flags = entry.native_flags;
    // Same pattern as get_control: the output is checked a second time before the copy.
    if (!check_record(out_profile, ORX_NATIVE_PROFILE_SIZE))
      return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
    copy_out(out_profile, native, ORX_NATIVE_PROFILE_SIZE);
    return ORX_STATUS_OK;
  });
}

// There is no Depth16 gate here, so intrinsics can be asked for any valid profile index. The
// backend receives both the device record and the selected stream entry.
orx_status orx_device_get_intrinsics(const orx_device* device, size_t index, orx_intrinsics* out_intrinsics) {
  return guarded_call([&]() -> orx_status {
    if (device == nullptr || index >= device->record.streams.size()) {
      return fail(ORX_STATUS_NOT_FOUND, "profile index is outside the current device");
    }
    if (!check_record(out_intrinsics, ORX_INTRINSICS_SIZE)) {
      return fail(ORX_STATUS_INVALID_ARGUMENT,
                  "intrinsics output is null, too small, or uses an unsupported ABI version");
    }
    // The temporary isolates the caller's output from a failing backend call; its status is passed
    // through unchanged.
    orx_intrinsics temporary = make_record<orx_intrinsics>();
    const orx_status status = backend_get_intrinsics(device->record, device->record.streams[index], temporary);
    if (status != ORX_STATUS_OK) return status;
    if (!check_record(out_intrinsics, ORX_INTRINSICS_SIZE))
      return fail(ORX_STATUS_INVALID_ARGUMENT, kGenericOutputMessage);
    copy_out(out_intrinsics, temporary);
    return ORX_STATUS_OK;
  });
}

// Thin wrappers follow, pairing each public entry point with its Control messages, its ABI size
// and its backend function; the setters also pass their validator.
orx_status orx_device_get_depth_filter(const orx_device* device, orx_depth_filter_config* out) {
  return get_control(device, out, ORX_DEPTH_FILTER_CONFIG_SIZE, kGetDepthFilter, backend_get_depth_filter);
}

orx_status orx_device_set_depth_filter(orx_device* device, const orx_depth_filter_config* config) {
  // depth_filter_config_valid runs before the backend, so a NaN threshold or inverted limits never
  // reach backend_set_depth_filter.
  return set_control(device, config, kSetDepthFilter, depth_filter_config_valid, backend_set_depth_filter);
}

orx_status orx_device_get_exposure(const orx_device* device, orx_exposure_config* out) {
  return get_control(device, out, ORX_EXPOSURE_CONFIG_SIZE, kGetExposure, backend_get_exposure);
}

orx_status orx_device_set_exposure(orx_device* device, const orx_exposure_config* config) {
  return set_control(device, config, kSetExposure, exposure_config_valid, backend_set_exposure);
}

// Firmware info is also gated on a Depth16 profile through get_control.
orx_status orx_device_get_firmware_info(const orx_device* device, orx_firmware_info* out) {
  return get_control(device, out, ORX_FIRMWARE_INFO_SIZE, kGetFirmwareInfo, backend_get_firmware_info);
}

orx_status orx_device_get_clock(const orx_device* device, orx_device_clock* out) {
  return get_control(device, out, ORX_DEVICE_CLOCK_SIZE, kGetClock, backend_get_clock);
}

orx_status orx_device_get_temperature(const orx_device* device, orx_temperature* out) {
  return get_control(device, out, ORX_TEMPERATURE_SIZE, kGetTemperature, backend_get_temperature);
}

orx_status orx_device_get_imu_sample(const orx_device* device, orx_imu_sample* out) {
  return get_control(device, out, ORX_IMU_SAMPLE_SIZE, kGetImuSample, backend_get_imu_sample);
}

orx_status orx_device_get_illumination(const orx_device* device, orx_illumination* out) {
  return get_control(device, out, ORX_ILLUMINATION_SIZE, kGetIllumination, backend_get_illumination);
}

// The request is checked by illumination_valid, so a switch value outside 0/1 or a nonzero
// reserved field fails with kSetIllumination's message.
orx_status orx_device_set_illumination(orx_device* device, const orx_illumination* request) {
  return set_control(device, request, kSetIllumination, illumination_valid, backend_set_illumination);
}

}  // extern "C"
