// The device-library binding; see sdk_binding.h. Every status is converted on the thread that made
// the call, since the library's last-error text is per thread.
#include "core/sdk_binding.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace orx::core {

SdkResult<Unit> sdk_status_to_result(orx_status status) {
  if (status == ORX_STATUS_OK) return Unit{};
  // The last-error text belongs to the calling thread, so this must run on the thread that got the
  // status. strnlen stops at ORX_LAST_ERROR_CAPACITY, so a text with no NUL is cut there rather
  // than read past.
  const char* text = orx_get_last_error();
  std::string message = text ? base::utf8_lossy(std::string_view(text, strnlen(text, ORX_LAST_ERROR_CAPACITY))) : "";
  // An empty text would reach the user as a blank error; the status number at least says something.
  if (message.empty()) message = fmt::format("SDK status {}", status);
  return SdkResult<Unit>::failure(std::move(message));
}

SdkResult<std::string> string_from_fixed_cstr(const char* field, std::size_t size) {
  // Unlike text_up_to_nul below, a field with no NUL fails. For example, a 4-byte field holding
  // "abcd" gives "SDK returned an unterminated 4-byte string".
  const void* nul = std::memchr(field, '\0', size);
  if (!nul) return SdkResult<std::string>::failure(fmt::format("SDK returned an unterminated {}-byte string", size));
  return base::utf8_lossy(std::string_view(field, static_cast<const char*>(nul) - field));
}

SdkResult<SdkContext> open_sdk_context() {
  orx_context* handle = nullptr;
  if (auto r = sdk_status_to_result(orx_context_create(&handle)); !r) return SdkResult<SdkContext>::failure(r.error());
  // A success status with no handle is still a failure, so every returned context has a handle.
  if (!handle) return SdkResult<SdkContext>::failure("SDK returned a null context");
  // The epoch share starts empty. sdk_apartment_start sets it only after the device-changed
  // callback is registered.
  return SdkContext{handle, nullptr};
}

void close_sdk_context(SdkContext& context) {
  // The callback is removed before the context is destroyed. The handle is then nulled, so a
  // second call only drops the epoch share.
  if (context.handle) {
    orx_context_set_device_changed_callback(context.handle, 0, nullptr, nullptr);
    orx_context_destroy(context.handle);
    context.handle = nullptr;
  }
  context.epoch.reset();
}

SdkResult<orx_device*> open_device_by_serial(orx_context* context, std::string_view serial) {
  using R = SdkResult<orx_device*>;
  // The count is read once and entries are taken by index. A failed info read or an unterminated
  // serial ends the whole search rather than skipping that entry.
  std::size_t count = orx_context_get_device_count(context);
  for (std::size_t i = 0; i < count; ++i) {
    auto info = prepared_record<orx_device_info>();
    if (auto r = sdk_status_to_result(orx_context_get_device_info(context, i, &info)); !r) return R::failure(r.error());
    auto listed = string_from_fixed_cstr(info.serial, sizeof info.serial);
    if (!listed) return R::failure(listed.error());
    // When two devices list the same serial, the lower index is opened.
    if (listed.value() != serial) continue;
    orx_device* device = nullptr;
    if (auto r = sdk_status_to_result(orx_context_open_device(context, i, &device)); !r) return R::failure(r.error());
    if (!device) return R::failure("SDK returned a null device");
    return device;
  }
  return R::failure(fmt::format("SDK device serial {} is not present", base::echo_plain(serial)));
}

namespace {
std::string text_up_to_nul(const char* field, std::size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  // A field with no NUL is taken whole; a full 8-byte field yields all 8 bytes instead of an
  // error.
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
  return base::utf8_lossy(std::string_view(field, n));
}
}  // namespace

SdkResult<std::vector<SdkStreamProfile>> list_stream_profiles(const orx_device* device) {
  using R = SdkResult<std::vector<SdkStreamProfile>>;
  std::vector<SdkStreamProfile> profiles;
  std::size_t count = orx_device_get_profile_count(device);
  for (std::size_t i = 0; i < count; ++i) {
    // The profile and the native profile for the same index are read together. A failure in either
    // read returns the error alone, with no partial list.
    auto profile = prepared_record<orx_stream_profile>();
    if (auto r = sdk_status_to_result(orx_device_get_profile(device, i, &profile)); !r) return R::failure(r.error());
    auto native = prepared_record<orx_native_profile>();
    if (auto r = sdk_status_to_result(orx_device_get_native_profile(device, i, &native)); !r)
      return R::failure(r.error());
    SdkStreamProfile p;
    p.native_format = text_up_to_nul(native.native_format, sizeof native.native_format);
    p.native_description = text_up_to_nul(native.description, sizeof native.description);
    // The index is kept so that read_profile_intrinsics can address the same profile later.
    p.profile_index = i;
    p.stream_kind = profile.stream_kind;
    p.pixel_format = profile.pixel_format;
    p.width = profile.width;
    p.height = profile.height;
    p.fps = profile.fps;
    p.stride = profile.stride;
    p.compressed = (native.flags & ORX_NATIVE_PROFILE_FLAG_COMPRESSED) != 0;
    profiles.push_back(std::move(p));
  }
  return profiles;
}

bool intrinsics_valid(const orx_intrinsics& r) {
  // isfinite is needed because an infinite fx would pass the > 0 test. cx and cy are not checked.
  return r.width > 0 && r.height > 0 && std::isfinite(r.fx) && r.fx > 0 && std::isfinite(r.fy) && r.fy > 0;
}

SdkResult<SdkIntrinsics> read_profile_intrinsics(const orx_device* device, std::size_t profile_index) {
  auto record = prepared_record<orx_intrinsics>();
  if (auto r = sdk_status_to_result(orx_device_get_intrinsics(device, profile_index, &record)); !r)
    return SdkResult<SdkIntrinsics>::failure(r.error());
  if (!intrinsics_valid(record)) return SdkResult<SdkIntrinsics>::failure("SDK returned invalid intrinsics");
  return SdkIntrinsics{record.width, record.height, record.fx, record.fy, record.cx, record.cy};
}

bool depth_filter_valid(const orx_depth_filter_config& r) {
  if (!std::isfinite(r.confidence_threshold) || !std::isfinite(r.minimum_depth_mm) ||
      !std::isfinite(r.maximum_depth_mm))
    return false;
  // A confidence threshold must lie in 0..1.
  if (r.confidence_threshold < 0 || r.confidence_threshold > 1) return false;
  if (r.minimum_depth_mm < 0 || r.maximum_depth_mm < 0) return false;
  // The order is checked only when both limits are positive. Min 500 with max 0 passes; min 500
  // with max 300 fails.
  if (r.minimum_depth_mm > 0 && r.maximum_depth_mm > 0 && r.minimum_depth_mm > r.maximum_depth_mm) return false;
  return r.reserved == 0;
}

SdkResult<SdkDepthFilter> read_sdk_depth_filter(const orx_device* device) {
  auto record = prepared_record<orx_depth_filter_config>();
  if (auto r = sdk_status_to_result(orx_device_get_depth_filter(device, &record)); !r)
    return SdkResult<SdkDepthFilter>::failure(r.error());
  if (!depth_filter_valid(record))
    return SdkResult<SdkDepthFilter>::failure("SDK returned an invalid depth-filter configuration");
  return SdkDepthFilter{record.confidence_threshold, record.minimum_depth_mm, record.maximum_depth_mm,
                        record.spatial_filter_delta_q4};
}

bool exposure_valid(const orx_exposure_config& r) {
  // ae_enabled must be exactly 0 or 1. Only the shutter and the analogue gain must be non-zero;
  // the digital gain, the ISP gain and the setpoint are taken as they come.
  return (r.ae_enabled == 0 || r.ae_enabled == 1) && r.reserved0 == 0 && r.reserved1 == 0 && r.shutter_us != 0 &&
         r.again_x100 != 0;
}

SdkResult<SdkExposure> read_sdk_exposure(const orx_device* device) {
  auto record = prepared_record<orx_exposure_config>();
  if (auto r = sdk_status_to_result(orx_device_get_exposure(device, &record)); !r)
    return SdkResult<SdkExposure>::failure(r.error());
  if (!exposure_valid(record)) return SdkResult<SdkExposure>::failure("SDK returned an invalid exposure configuration");
  // ae_enabled becomes a bool only after exposure_valid has limited it to 0 or 1.
  return SdkExposure{record.shutter_us,   record.again_x100,  record.dgain_x100,
                     record.ispgain_x100, record.ae_setpoint, record.ae_enabled == 1};
}

}  // namespace orx::core
