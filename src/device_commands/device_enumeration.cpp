// Device enumeration, bootstrap and capture transport; see device_enumeration.h.
#include "device_commands/device_enumeration.h"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "core/sdk_apartment.h"
#include "core/sdk_binding.h"
#include "device_commands/float_text.h"

namespace orx::device_commands {
namespace {

using core::CommandError;
using core::ErrorSubsystem;
using Json = nlohmann::json;

// Device errors use ErrorSubsystem::Device; profile and open failures are passed
// ErrorSubsystem::Stream.
CommandError enumeration_error(std::string_view code, ErrorSubsystem subsystem, std::string raw) {
  return core::command_error_from_string(code, subsystem, std::move(raw));
}

// Plain copy of one device-info record; uvc_vendor is true only when the record's metadata source
// is the UVC vendor value.
struct SdkDeviceEntry {
  std::string serial, model, backend;
  std::uint16_t vendor_id = 0, product_id = 0;
  bool uvc_vendor = false;
};

// A failure to read the record or to convert any of its three fixed-size strings fails the whole
// entry, and that fails the enumeration. Each conversion is bounded by the size of its array.
core::SdkResult<SdkDeviceEntry> read_device_entry(orx_context* context, std::size_t index) {
  using core::SdkResult;
  auto info = core::prepared_record<orx_device_info>();
  if (auto status = core::sdk_status_to_result(orx_context_get_device_info(context, index, &info)); !status)
    return SdkResult<SdkDeviceEntry>::failure(status.error());
  auto serial = core::string_from_fixed_cstr(info.serial, sizeof info.serial);
  if (!serial) return SdkResult<SdkDeviceEntry>::failure(serial.error());
  auto name = core::string_from_fixed_cstr(info.name, sizeof info.name);
  if (!name) return SdkResult<SdkDeviceEntry>::failure(name.error());
  auto backend = core::string_from_fixed_cstr(info.backend, sizeof info.backend);
  if (!backend) return SdkResult<SdkDeviceEntry>::failure(backend.error());
  return SdkDeviceEntry{*serial,        *name,           *backend,
                        info.vendor_id, info.product_id, info.metadata_source == ORX_METADATA_SOURCE_UVC_VENDOR};
}

// "supported" is true exactly when there is no reason, and "reason" is null in that case.
Json support_json(const std::optional<std::string>& reason) {
  Json support = Json::object();
  support["supported"] = !reason.has_value();
  support["reason"] = reason ? Json(*reason) : Json(nullptr);
  return support;
}

// Built as plain JSON, so keys come out sorted, not in this insertion order. The point-cloud
// verdict depends on whether intrinsics were read, while the preview and record verdicts depend
// only on kind and format.
Json profile_summary_json(const std::string& serial, const core::SdkStreamProfile& profile,
                          const std::optional<core::SdkIntrinsics>& intrinsics) {
  Json out = Json::object();
  out["deviceSerial"] = serial;
  out["profileIndex"] = profile.profile_index;
  out["streamId"] = profile.stream_kind;
  out["stream"] = stream_kind_label(profile.stream_kind);
  out["formatId"] = profile.pixel_format;
  out["width"] = profile.width;
  out["height"] = profile.height;
  out["fps"] = profile.fps;
  out["strideBytes"] = profile.stride;
  out["compressed"] = profile.compressed;
  out["nativeFormat"] = profile.native_format;
  out["nativeDescription"] = profile.native_description;
  out["format"] = pixel_format_label(profile.pixel_format);
  out["previewSupport"] = support_json(preview_unsupported_reason(profile.stream_kind, profile.pixel_format));
  if (intrinsics) {
    Json k = Json::object();
    k["width"] = intrinsics->width;
    k["height"] = intrinsics->height;
    k["fx"] = widened_f32_json(intrinsics->fx);
    k["fy"] = widened_f32_json(intrinsics->fy);
    k["cx"] = widened_f32_json(intrinsics->cx);
    k["cy"] = widened_f32_json(intrinsics->cy);
    out["intrinsics"] = std::move(k);
  } else {
    out["intrinsics"] = nullptr;
  }
  out["pointCloudSupport"] =
      support_json(point_cloud_unsupported_reason(profile.stream_kind, profile.pixel_format, intrinsics.has_value()));
  out["recordSupport"] = support_json(record_unsupported_reason(profile.stream_kind, profile.pixel_format));
  return out;
}

// One start-up notice; all fields are given by the caller, and the timestamp is shared by notices
// made in the same loop pass.
Json bootstrap_notice(std::string id, const std::string& timestamp, std::string_view severity,
                      std::string_view subsystem, std::string_view code, std::string_view summary_key,
                      std::string raw) {
  Json out = Json::object();
  out["id"] = std::move(id);
  out["timestamp"] = timestamp;
  out["severity"] = severity;
  out["subsystem"] = subsystem;
  out["code"] = code;
  out["summaryKey"] = summary_key;
  out["raw"] = std::move(raw);
  return out;
}

// Shared by the record and point-cloud verdicts and by the choice of which profiles have
// intrinsics read.
bool is_depth16_depth(std::uint32_t kind, std::uint32_t format) {
  return kind == ORX_STREAM_KIND_DEPTH && format == ORX_PIXEL_FORMAT_DEPTH16_LE;
}

}  // namespace

// Values outside 1..4 give "unknown"; the profile summary stores both the raw id and this label.
std::string_view stream_kind_label(std::uint32_t kind) {
  switch (kind) {
    case 1:
      return "depth";
    case 2:
      return "leftIr";
    case 3:
      return "rightIr";
    case 4:
      return "pseudoColor";
    default:
      return "unknown";
  }
}

// Values outside 1..6 give "unknown".
std::string_view pixel_format_label(std::uint32_t format) {
  switch (format) {
    case 1:
      return "depth16le";
    case 2:
      return "mjpegGray8";
    case 3:
      return "rgb24";
    case 4:
      return "gray8";
    case 5:
      return "rgba8";
    case 6:
      return "mjpegRgb";
    default:
      return "unknown";
  }
}

// Only three pairings decode under the labels above: depth with depth16le, either IR stream with
// mjpegGray8, and pseudoColor with mjpegRgb. For example, kind 2 with format 4 is a known role
// without a decoder, while kind 7 gets the strict-session text.
std::optional<std::string> preview_unsupported_reason(std::uint32_t kind, std::uint32_t format) {
  const bool decodable =
      (kind == 1 && format == 1) || ((kind == 2 || kind == 3) && format == 2) || (kind == 4 && format == 6);
  if (decodable) return std::nullopt;
  if (kind >= 1 && kind <= 4) return "format is enumerable but has no Corvel decoder";
  return "stream role is not supported by the current strict session";
}

// Every profile that is not Depth16 depth gets the same reason, whatever its kind.
std::optional<std::string> record_unsupported_reason(std::uint32_t kind, std::uint32_t format) {
  if (is_depth16_depth(kind, format)) return std::nullopt;
  return "recording currently requires a Raw Depth16 primary profile";
}

// Intrinsics are tested first, so any profile with intrinsics is supported. enumerate_devices
// reads intrinsics only for Depth16 depth, so there the second text goes to other profiles and the
// third to Depth16 depth whose calibration read failed.
std::optional<std::string> point_cloud_unsupported_reason(std::uint32_t kind, std::uint32_t format,
                                                          bool intrinsics_read) {
  if (intrinsics_read) return std::nullopt;
  if (!is_depth16_depth(kind, format)) return "point cloud requires a Depth16 primary profile";
  return "device calibration is unavailable";
}

// Milliseconds are split into seconds and a zero-padded remainder: 1234005 ms gives "1234.005 UTC
// epoch".
std::string bootstrap_timestamp() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ms < 0) return "unknown UTC epoch";
  return fmt::format("{}.{:03} UTC epoch", ms / 1000, ms % 1000);
}

// The lock is held for the whole enumeration, including the opening of every camera. The monitor
// warning is copied while the lock is held so the notice added at the end does not read shared
// state.
CommandResult<DeviceEnumeration> enumerate_devices(core::NativeState& state, bool refresh) {
  auto held = state.sdk.lock_unless_poisoned();
  if (!held) return core::sdk_state_lock_error();
  core::SdkState& sdk = **held;
  const std::optional<std::string> monitor_warning = sdk.monitor_warning;
  if (!sdk.context) {
    return enumeration_error("DEVICE_SDK_INITIALIZATION_FAILED", ErrorSubsystem::Device,
                             sdk.init_error.value_or("camera SDK is unavailable"));
  }
  orx_context* context = sdk.context->handle;
  if (refresh) {
    if (auto r = core::sdk_status_to_result(orx_context_refresh(context)); !r)
      return enumeration_error("DEVICE_ENUMERATION_FAILED", ErrorSubsystem::Device, r.error());
  }

  std::vector<SdkDeviceEntry> entries;
  // The count is read once after the optional refresh, and a single unreadable entry aborts the
  // whole enumeration.
  const std::size_t count = orx_context_get_device_count(context);
  for (std::size_t i = 0; i < count; ++i) {
    auto entry = read_device_entry(context, i);
    if (!entry) return enumeration_error("DEVICE_ENUMERATION_FAILED", ErrorSubsystem::Device, entry.error());
    entries.push_back(std::move(*entry));
  }

  DeviceEnumeration out;
  // Keyed by serial, so with duplicate serials the later camera's verdict overwrites the earlier
  // one.
  std::map<std::string, bool> control_available;
  for (const auto& entry : entries) {
    // A camera that cannot be reopened is reported as a stream-profile failure. Its handle is
    // released at the end of each loop pass, while the lock is still held.
    auto opened = core::open_device_by_serial(context, entry.serial);
    if (!opened) return enumeration_error("STREAM_PROFILE_FAILED", ErrorSubsystem::Stream, opened.error());
    core::DeviceHandle device(*opened);
    // Only a camera that says it speaks the vendor protocol is asked; a valid answer proves it.
    control_available[entry.serial] = entry.uvc_vendor && core::read_sdk_depth_filter(device.get()).ok();
    auto profiles = core::list_stream_profiles(device.get());
    if (!profiles) return enumeration_error("STREAM_PROFILE_FAILED", ErrorSubsystem::Stream, profiles.error());
    for (const auto& profile : *profiles) {
      std::optional<core::SdkIntrinsics> intrinsics;
      if (is_depth16_depth(profile.stream_kind, profile.pixel_format)) {
        // A failed intrinsics read is not an error; the profile simply reports null intrinsics and
        // "device calibration is unavailable".
        if (auto k = core::read_profile_intrinsics(device.get(), profile.profile_index)) intrinsics = *k;
      }
      out.profiles.push_back(profile_summary_json(entry.serial, profile, intrinsics));
    }
  }

  // Second pass in entry order, so devices[i] matches entries[i]; the diagnostics loop below
  // depends on this.
  for (const auto& entry : entries) {
    DeviceSummary summary;
    summary.id = fmt::format("usb:{:04x}:{:04x}:{}", entry.vendor_id, entry.product_id, entry.serial);
    summary.serial = entry.serial;
    summary.model = entry.model;
    summary.usb_identity = fmt::format("{:04x}:{:04x}", entry.vendor_id, entry.product_id);
    summary.backend = entry.backend;
    summary.control_transport = entry.uvc_vendor ? "uvcVendor" : "unavailable";
    auto it = control_available.find(entry.serial);
    // The guard yields false when the serial is absent, so a missing map entry does not count as
    // control available.
    summary.depth_filter_control_available = it != control_available.end() && it->second;
    out.devices.push_back(std::move(summary));
  }

  // Each camera gets one info notice and, when control is unavailable, a warning; both use index i
  // in their ids and share one timestamp.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const std::string timestamp = bootstrap_timestamp();
    out.diagnostics.push_back(bootstrap_notice(
        fmt::format("sdk-device-{}", i), timestamp, "info", "device", "DEVICE_SDK_READY", "logs.sdkReady",
        fmt::format("Dravolune Q218 SDK 0.1.0 enumerated {} through {}", entry.serial, entry.backend)));
    // Also raised for a camera whose record claims the vendor protocol but whose filter read
    // failed.
    if (!out.devices[i].depth_filter_control_available) {
      out.diagnostics.push_back(bootstrap_notice(
          fmt::format("sdk-control-{}", i), timestamp, "warning", "control", "CONTROL_UVC_VENDOR_INTERFACE_MISSING",
          "logs.controlInterfaceMissing",
          fmt::format("{} exposes UVC video functions but no validated UVC vendor-control interface", entry.serial)));
    }
  }
  // Added once, after all per-camera notices, when the context recorded a monitor warning.
  if (monitor_warning) {
    out.diagnostics.push_back(bootstrap_notice("sdk-device-change-monitor-unavailable", bootstrap_timestamp(),
                                               "warning", "device", "DEVICE_CHANGE_MONITOR_UNAVAILABLE",
                                               "logs.deviceChangeMonitorUnavailable", *monitor_warning));
  }
  return out;
}

// Each capability is true if at least one device qualifies. Preview needs a supported preview on
// streams 2 and 3 (leftIr, rightIr) plus 1 or 4 (depth or pseudoColor) on the same camera;
// recording needs any record-supported profile.
RuntimeCapabilities runtime_capabilities(const DeviceEnumeration& enumeration) {
  RuntimeCapabilities caps;
  // Scans every profile on each call; matches the serial, the stream id and the previewSupport
  // verdict built in profile_summary_json.
  auto previews = [&](const std::string& serial, int stream) {
    for (const auto& p : enumeration.profiles)
      if (p["deviceSerial"] == serial && p["streamId"] == stream && p["previewSupport"]["supported"] == true)
        return true;
    return false;
  };
  for (const auto& device : enumeration.devices) {
    const auto& s = device.serial;
    if (previews(s, 2) && previews(s, 3) && (previews(s, 1) || previews(s, 4))) caps.preview = true;
    for (const auto& p : enumeration.profiles)
      if (p["deviceSerial"] == s && p["recordSupport"]["supported"] == true) caps.recording = true;
    if (device.depth_filter_control_available) caps.device_control = true;
  }
  return caps;
}

// Keys in declared member order; firmware becomes null when unset.
nlohmann::ordered_json device_summary_json(const DeviceSummary& device) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = device.id;
  out["serial"] = device.serial;
  out["model"] = device.model;
  out["usbIdentity"] = device.usb_identity;
  out["firmware"] = device.firmware ? nlohmann::ordered_json(*device.firmware) : nlohmann::ordered_json(nullptr);
  out["state"] = device.state;
  out["backend"] = device.backend;
  out["controlTransport"] = device.control_transport;
  out["depthFilterControlAvailable"] = device.depth_filter_control_available;
  return out;
}

nlohmann::ordered_json device_list_json(const std::vector<DeviceSummary>& devices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& device : devices) out.push_back(device_summary_json(device));
  return out;
}

// "fixture" is always false here, and capabilities are recomputed from the enumeration on each
// call.
nlohmann::ordered_json corvel_bootstrap_json(const DeviceEnumeration& enumeration) {
  const RuntimeCapabilities caps = runtime_capabilities(enumeration);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["fixture"] = false;
  nlohmann::ordered_json runtime = nlohmann::ordered_json::object();
  runtime["preview"] = caps.preview;
  runtime["recording"] = caps.recording;
  runtime["deviceControl"] = caps.device_control;
  out["runtimeCapabilities"] = std::move(runtime);
  out["devices"] = device_list_json(enumeration.devices);
  // Sorted maps keep their order when carried into the ordered reply.
  out["profiles"] = nlohmann::ordered_json::parse(Json(enumeration.profiles).dump());
  out["diagnostics"] = nlohmann::ordered_json::parse(Json(enumeration.diagnostics).dump());
  return out;
}

// Enumerates without a refresh; enumeration errors are returned unchanged.
CommandResult<nlohmann::ordered_json> get_corvel_bootstrap(core::NativeState& state) {
  auto enumeration = enumerate_devices(state, false);
  if (!enumeration.ok()) return enumeration.error();
  return corvel_bootstrap_json(enumeration.value());
}

// Fixed answer: UVC true and NCM false.
nlohmann::json capture_transport_capabilities() {
  nlohmann::json out = nlohmann::json::object();
  out["uvc"] = true;
  out["ncm"] = false;
  return out;
}

// Any value other than "uvc" is refused before set_capture_transport_name is called; otherwise
// that call's error text, if any, is returned.
std::optional<std::string> set_capture_transport(std::string_view transport) {
  if (transport != "uvc") return std::string("GUI capture supports UVC only");
  if (auto r = core::set_capture_transport_name(transport); !r) return r.error();
  return std::nullopt;
}

}  // namespace orx::device_commands
