// The binding of the application over the flat device-library interface: status codes to error
// texts, fixed-size text fields, opening a device by serial, stream profiles, intrinsics and the runtime
// controls' records, the shared context's lifetime, and the running live session by id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sdk_result.h"
#include "orx.h"

namespace orx::core {

using DeviceChangeEpoch = std::shared_ptr<std::atomic<std::uint64_t>>;

// An open context; `epoch` is the share of the device-change counter its callback writes (when set).
struct SdkContext {
  orx_context* handle = nullptr;
  DeviceChangeEpoch epoch;
};

struct SdkStreamProfile {
  std::string native_format;
  std::string native_description;
  std::uint64_t profile_index = 0;
  std::uint32_t stream_kind = 0;
  std::uint32_t pixel_format = 0;
  std::uint32_t width = 0, height = 0, fps = 0, stride = 0;
  bool compressed = false;
};

struct SdkIntrinsics {
  std::uint32_t width = 0, height = 0;
  float fx = 0, fy = 0, cx = 0, cy = 0;
};

struct SdkDepthFilter {
  float confidence_threshold = 0, minimum_depth_mm = 0, maximum_depth_mm = 0;
  std::uint16_t spatial_filter_delta_q4 = 0;
};

struct SdkExposure {
  std::uint32_t shutter_us = 0;
  std::uint16_t again_x100 = 0, dgain_x100 = 0, ispgain_x100 = 0;
  std::uint8_t ae_setpoint = 0;
  bool ae_enabled = false;
};

// Success, or the calling thread's last-error text; "SDK status {n}" when that text is empty.
SdkResult<Unit> sdk_status_to_result(orx_status status);

// A NUL-terminated text from a fixed field of N bytes; an error when the field holds no NUL.
SdkResult<std::string> string_from_fixed_cstr(const char* field, std::size_t size);

// A zeroed record with its size and version words set, as the library requires.
template <class Record>
Record prepared_record() {
  Record record{};
  record.size = sizeof(Record);
  record.version = ORX_ABI_VERSION;
  return record;
}

SdkResult<SdkContext> open_sdk_context();
// Stops and joins the monitor, destroys the context and drops its share of the epoch counter.
void close_sdk_context(SdkContext& context);

// Looks the serial up in the context's current device list (byte for byte) and opens it; the caller
// releases the handle with orx_device_release.
SdkResult<orx_device*> open_device_by_serial(orx_context* context, std::string_view serial);
SdkResult<std::vector<SdkStreamProfile>> list_stream_profiles(const orx_device* device);
SdkResult<SdkIntrinsics> read_profile_intrinsics(const orx_device* device, std::size_t profile_index);
SdkResult<SdkDepthFilter> read_sdk_depth_filter(const orx_device* device);
SdkResult<SdkExposure> read_sdk_exposure(const orx_device* device);

// The checks applied to records the library returned.
bool intrinsics_valid(const orx_intrinsics& record);
bool depth_filter_valid(const orx_depth_filter_config& record);
bool exposure_valid(const orx_exposure_config& record);

// Device handle owner for the paths that must release it whatever happens.
struct DeviceReleaser {
  void operator()(orx_device* device) const { orx_device_release(device); }
};
using DeviceHandle = std::unique_ptr<orx_device, DeviceReleaser>;

}  // namespace orx::core