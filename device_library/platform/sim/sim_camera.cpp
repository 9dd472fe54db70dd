// The simulated camera's description: its TOML keys with their defaults (a healthy Q218 with a
// depth interface and two infrared interfaces), and the control state it keeps while attached.
#include "platform/sim/sim_camera.h"
#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_target_scene.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace orx::sim {
namespace {

using platform::NativeMediaType;

// The interface numbers of the three default interfaces, which appear as "&mi_00", "&mi_02" and
// "&mi_04" in their links.
constexpr uint8_t kDefaultDepthInterface = 0x00;
constexpr uint8_t kDefaultLeftInterface = 0x02;
constexpr uint8_t kDefaultRightInterface = 0x04;

// For example, key_error("role", "is required") gives "simulated camera key 'role' is required".
std::string key_error(std::string_view key, std::string_view what) {
  std::string text = "simulated camera key '";
  text.append(key).append("' ").append(what);
  return text;
}

// value_exact accepts only a TOML integer, so 8000.0 is refused. The inclusive range is checked on
// the 64-bit value before the cast, so a value such as 300 for a uint8_t throws instead of
// wrapping.
template <typename T>
T integer_or(const toml::table& table, std::string_view key, T fallback, int64_t low, int64_t high) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  const std::optional<int64_t> value = node->value_exact<int64_t>();
  if (!value || *value < low || *value > high) {
    throw SimConfigError(
        key_error(key, "must be an integer from " + std::to_string(low) + " to " + std::to_string(high)));
  }
  return static_cast<T>(*value);
}

float float_or(const toml::table& table, std::string_view key, float fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  // Unlike integer_or, this takes any number, so 385 and 385.25 both work, and the double is then
  // narrowed to float.
  const std::optional<double> value = node->value<double>();  // integers are accepted too
  if (!value) throw SimConfigError(key_error(key, "must be a number"));
  return static_cast<float>(*value);
}

bool bool_or(const toml::table& table, std::string_view key, bool fallback) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  // Only a TOML boolean is taken; the string "true" or the integer 1 throws.
  const std::optional<bool> value = node->value_exact<bool>();
  if (!value) throw SimConfigError(key_error(key, "must be true or false"));
  return *value;
}

// Missing gives nothing. A value of another type throws instead of being ignored.
std::optional<std::string> string_of(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const std::optional<std::string> value = node->value_exact<std::string>();
  if (!value) throw SimConfigError(key_error(key, "must be a string"));
  return value;
}

// Missing gives null. A present non-table throws, so a caller can substitute an empty table for
// null alone.
const toml::table* table_of(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return nullptr;
  if (!node->is_table()) throw SimConfigError(key_error(key, "must be a table"));
  return node->as_table();
}

// The five names are matched exactly and case-sensitively. Any other text must parse as a GUID, so
// "mjpg" fails both tests and throws.
platform::Guid subtype_from_text(std::string_view text) {
  if (text == "MJPG") return platform::kVideoFormatMjpg;
  if (text == "Y16") return platform::kVideoFormatY16;
  if (text == "Z16") return platform::kVideoFormatZ16;
  if (text == "D16") return platform::kVideoFormatD16;
  if (text == "YUY2") return platform::kVideoFormatYuy2;
  if (const std::optional<platform::Guid> guid = platform::parse_guid(text)) return *guid;
  throw SimConfigError(
      key_error("subtype", "must be MJPG, Y16, Z16, D16, YUY2 or a GUID, not '" + std::string(text) + "'"));
}

// Depth gets Z16 at 640x384 and 15/1 fps. Every other role, Other included, gets MJPG at 640x480
// and 30/1.
NativeMediaType default_media_type(InterfaceRole role) {
  if (role == InterfaceRole::Depth) {
    return {platform::kVideoFormatZ16, NativeMediaType::pack(640, 384), NativeMediaType::pack(15, 1)};
  }
  return {platform::kVideoFormatMjpg, NativeMediaType::pack(640, 480), NativeMediaType::pack(30, 1)};
}

// A media type table; a key left out is an attribute the source cannot report.
NativeMediaType parse_media_type(const toml::table& table) {
  NativeMediaType type;
  if (const std::optional<std::string> subtype = string_of(table, "subtype")) {
    type.subtype = subtype_from_text(*subtype);
  }
  if (table.contains("width") || table.contains("height")) {
    type.frame_size = NativeMediaType::pack(integer_or<uint32_t>(table, "width", 0, 0, 0xFFFFFFFF),
                                            integer_or<uint32_t>(table, "height", 0, 0, 0xFFFFFFFF));
  }
  // "fps" wins over fps_num and fps_den. When only fps_num is given, the denominator defaults to
  // 1, so fps_num = 30 packs 30/1.
  if (table.contains("fps")) {
    type.frame_rate = NativeMediaType::pack(integer_or<uint32_t>(table, "fps", 0, 0, 0xFFFFFFFF), 1);
  } else if (table.contains("fps_num") || table.contains("fps_den")) {
    type.frame_rate = NativeMediaType::pack(integer_or<uint32_t>(table, "fps_num", 0, 0, 0xFFFFFFFF),
                                            integer_or<uint32_t>(table, "fps_den", 1, 0, 0xFFFFFFFF));
  }
  return type;
}

// Exact, lower-case matches only.
InterfaceRole role_from_text(std::string_view text) {
  if (text == "depth") return InterfaceRole::Depth;
  if (text == "infrared") return InterfaceRole::Infrared;
  if (text == "other") return InterfaceRole::Other;
  throw SimConfigError(key_error("role", "must be depth, infrared or other"));
}

// Builds the link from the serial and the interface number, and gives the interface the single
// default media type for its role.
SimCaptureInterface make_interface(std::string_view serial, const std::string& friendly_name, InterfaceRole role,
                                   std::optional<uint8_t> number) {
  SimCaptureInterface capture;
  capture.role = role;
  capture.number = number;
  capture.symbolic_link = make_capture_link(serial, number);
  capture.friendly_name = friendly_name;
  capture.media_types.push_back(default_media_type(role));
  return capture;
}

SimCaptureInterface parse_interface(std::string_view serial, const std::string& friendly_name,
                                    const toml::table& table) {
  const std::optional<std::string> role = string_of(table, "role");
  // Role is the only required key, because the defaults and the link depend on it.
  if (!role) throw SimConfigError(key_error("interface.role", "is required"));
  std::optional<uint8_t> number;
  if (table.contains("number")) number = integer_or<uint8_t>(table, "number", 0, 0, 0xFF);
  SimCaptureInterface capture = make_interface(serial, friendly_name, role_from_text(*role), number);
  // A given link or name replaces the generated one after the interface is built.
  if (const std::optional<std::string> link = string_of(table, "link")) capture.symbolic_link = *link;
  if (const std::optional<std::string> name = string_of(table, "name")) capture.friendly_name = *name;
  capture.activatable = bool_or(table, "activatable", true);
  if (const toml::node* types = table.get("media_type")) {
    const toml::array* array = types->as_array();
    if (array == nullptr) throw SimConfigError(key_error("interface.media_type", "must be an array of tables"));
    // A listed media_type array replaces the default type entirely, and an empty array leaves the
    // interface with none.
    capture.media_types.clear();
    for (const toml::node& element : *array) {
      if (!element.is_table()) throw SimConfigError(key_error("interface.media_type", "must hold tables"));
      capture.media_types.push_back(parse_media_type(*element.as_table()));
    }
  }
  return capture;
}

}  // namespace

std::string make_capture_link(std::string_view serial, std::optional<uint8_t> interface_number) {
  // Shaped like a Windows camera link: vendor and product ids, the interface, an instance path
  // that carries the serial, and the camera interface class.
  char interface_part[16] = "";
  char instance_tail[16] = "&0000";
  if (interface_number) {
    // The number is written in lower-case hex, so interface 10 gives "&mi_0a" and "&000a".
    std::snprintf(interface_part, sizeof interface_part, "&mi_%02x", *interface_number);
    std::snprintf(instance_tail, sizeof instance_tail, "&%04x", *interface_number);
  }
  std::string link = "\\\\?\\usb#vid_a5e7&pid_4301";
  link.append(interface_part).append("#7&");
  link.append(serial).append("&0").append(instance_tail).append("#");
  link.append(platform::format_guid(platform::kDeviceInterfaceVideoCamera)).append("\\global");
  return link;
}

// A TOML syntax error becomes a SimConfigError with the parser's description and line. Every other
// bad value throws from the helpers as it is read.
SimCameraConfig parse_sim_camera(std::string_view serial, std::string_view toml_text,
                                 const std::filesystem::path& source_file) {
  toml::table table;
  try {
    table = toml::parse(toml_text, source_file.string());
  } catch (const toml::parse_error& error) {
    std::ostringstream text;
    text << "simulated camera description is not valid TOML: " << error.description() << " (line "
         << error.source().begin.line << ")";
    throw SimConfigError(text.str());
  }

  SimCameraConfig config;
  config.serial = std::string(serial);
  config.source_file = source_file;
  // The friendly name must be set before the interfaces are built, because each one copies it.
  if (const std::optional<std::string> name = string_of(table, "name")) config.friendly_name = *name;
  config.vendor_controls = bool_or(table, "vendor_controls", true);
  // `file_service = false` removes the interface; a `[file_service]` table describes it.
  if (const toml::table* service = table.get_as<toml::table>("file_service")) {
    config.file_service = bool_or(*service, "enabled", true);
  } else {
    config.file_service = bool_or(table, "file_service", true);
  }
  config.calibration_archive = bool_or(table, "calibration_archive", true);

  // A description with any [[interface]] entries replaces all three default interfaces.
  if (const toml::node* interfaces = table.get("interface")) {
    const toml::array* array = interfaces->as_array();
    if (array == nullptr) throw SimConfigError(key_error("interface", "must be an array of tables"));
    for (const toml::node& element : *array) {
      if (!element.is_table()) throw SimConfigError(key_error("interface", "must hold tables"));
      config.interfaces.push_back(parse_interface(serial, config.friendly_name, *element.as_table()));
    }
  } else {
    config.interfaces.push_back(
        make_interface(serial, config.friendly_name, InterfaceRole::Depth, kDefaultDepthInterface));
    config.interfaces.push_back(
        make_interface(serial, config.friendly_name, InterfaceRole::Infrared, kDefaultLeftInterface));
    config.interfaces.push_back(
        make_interface(serial, config.friendly_name, InterfaceRole::Infrared, kDefaultRightInterface));
  }

  // The empty table is static so that the pointers below stay valid. A missing section then makes
  // every key fall back to its default.
  static const toml::table kEmpty;
  const toml::table* intrinsics = table_of(table, "intrinsics");
  if (intrinsics == nullptr) intrinsics = &kEmpty;
  // The depth size is fixed at 640x384, matching the default depth media type; only the focal
  // lengths and centre can be set.
  config.depth_intrinsics = orx_intrinsics{ORX_INTRINSICS_SIZE,
                                           ORX_ABI_VERSION,
                                           640,
                                           384,
                                           float_or(*intrinsics, "fx", 385.25f),
                                           float_or(*intrinsics, "fy", 385.25f),
                                           float_or(*intrinsics, "cx", 319.5f),
                                           float_or(*intrinsics, "cy", 191.5f)};

  const toml::table* exposure = table_of(table, "exposure");
  if (exposure == nullptr) exposure = &kEmpty;
  config.exposure = orx_exposure_config{};
  config.exposure.size = ORX_EXPOSURE_CONFIG_SIZE;
  config.exposure.version = ORX_ABI_VERSION;
  // Automatic exposure is a flag here, so only 0 or 1 is accepted.
  config.exposure.ae_enabled = integer_or<uint8_t>(*exposure, "ae_enabled", 1, 0, 1);
  config.exposure.ae_setpoint = integer_or<uint8_t>(*exposure, "ae_setpoint", 128, 0, 255);
  config.exposure.shutter_us = integer_or<uint32_t>(*exposure, "shutter_us", 8000, 0, 0xFFFFFFFF);
  config.exposure.again_x100 = integer_or<uint16_t>(*exposure, "again_x100", 100, 0, 0xFFFF);
  config.exposure.dgain_x100 = integer_or<uint16_t>(*exposure, "dgain_x100", 100, 0, 0xFFFF);
  config.exposure.ispgain_x100 = integer_or<uint16_t>(*exposure, "ispgain_x100", 100, 0, 0xFFFF);

  const toml::table* filter = table_of(table, "depth_filter");
  if (filter == nullptr) filter = &kEmpty;
  config.depth_filter = orx_depth_filter_config{};
  config.depth_filter.size = ORX_DEPTH_FILTER_CONFIG_SIZE;
  config.depth_filter.version = ORX_ABI_VERSION;
  config.depth_filter.confidence_threshold = float_or(*filter, "confidence_threshold", 0.5f);
  config.depth_filter.minimum_depth_mm = float_or(*filter, "minimum_depth_mm", 150.0f);
  config.depth_filter.maximum_depth_mm = float_or(*filter, "maximum_depth_mm", 10000.0f);
  config.depth_filter.spatial_filter_delta_q4 = integer_or<uint16_t>(*filter, "spatial_filter_delta_q4", 32, 0, 0xFFFF);

  // A bad [target] or [stereo] table makes the description unusable.
  parse_target_config(table, source_file);
  parse_stereo_model(table, config.depth_intrinsics);
  // The table is kept only after it has passed every check, and sim_stereo_model parses it again
  // later.
  config.raw = std::move(table);
  return config;
}

// The live exposure and depth-filter state start as the description's values and change only
// through the setters, while config_ keeps the originals.
SimCamera::SimCamera(SimCameraConfig config)
    : config_(std::move(config)), exposure_(config_.exposure), depth_filter_(config_.depth_filter) {}

bool SimCamera::attached() const {
  // A camera without a source file is always attached. Otherwise it counts as attached while the
  // file exists, and an error from the file system counts as detached.
  if (config_.source_file.empty()) return true;
  std::error_code error;
  return std::filesystem::exists(config_.source_file, error);
}

orx_exposure_config SimCamera::exposure() const {
  // Each getter and setter holds mutex_, so a reader gets a whole copy, never one half-written by
  // a concurrent set.
  std::lock_guard lock(mutex_);
  return exposure_;
}

void SimCamera::set_exposure(const orx_exposure_config& value) {
  // The value is stored as given, without checking its size, version or ranges.
  std::lock_guard lock(mutex_);
  exposure_ = value;
}

orx_depth_filter_config SimCamera::depth_filter() const {
  // Returns a copy under the lock, like exposure().
  std::lock_guard lock(mutex_);
  return depth_filter_;
}

void SimCamera::set_depth_filter(const orx_depth_filter_config& value) {
  // Replaces the whole filter configuration at once under the lock.
  std::lock_guard lock(mutex_);
  depth_filter_ = value;
}

}  // namespace orx::sim
