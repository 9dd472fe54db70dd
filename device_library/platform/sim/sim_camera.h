// The simulated Q218 as the rest of the simulator sees it: the camera description read from its
// TOML file, and the live state of an attached camera (controls set at run time), shared by the
// source readers, the vendor-control channel and the bulk pipes of that camera.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "orx.h"
#include "platform/media_foundation.h"

namespace orx::sim {

enum class InterfaceRole { Depth, Infrared, Other };

// One capture interface of the composite device.
struct SimCaptureInterface {
  InterfaceRole role = InterfaceRole::Other;
  std::optional<uint8_t> number;  // the "&mi_" number; none for a link without it
  std::string symbolic_link;      // the Windows-shaped link the enumeration reports
  std::string friendly_name;
  std::vector<platform::NativeMediaType> media_types;  // in the reader's order
  bool activatable = true;                             // false: the source cannot be activated (skipped by enumeration)
};

struct SimCameraConfig {
  std::string serial;  // from the file name (or the default camera)
  std::string friendly_name = "Dravolune Q218";
  bool vendor_controls = true;
  bool file_service = true;
  bool calibration_archive = true;  // false: the camera carries no calibration.tar.gz
  std::vector<SimCaptureInterface> interfaces;
  orx_intrinsics depth_intrinsics{};  // at the depth profile's geometry
  orx_exposure_config exposure{};     // power-on values
  orx_depth_filter_config depth_filter{};
  // Every key of the file, for simulator areas that read options of their own (frames, faults,
  // file service). Empty for the default camera.
  toml::table raw;
  std::filesystem::path source_file;  // empty for the default camera
};

// Thrown for a description that cannot be used; the message names the key.
class SimConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The serial of the camera attached when ORX_SIM_DIR is not set.
inline constexpr std::string_view kDefaultSerial = "ORX0000000000000001";

// Builds a camera description from its serial and TOML text (an empty text is a healthy camera).
SimCameraConfig parse_sim_camera(std::string_view serial, std::string_view toml_text,
                                 const std::filesystem::path& source_file = {});

// The Windows-shaped symbolic link of a capture interface of the camera.
std::string make_capture_link(std::string_view serial, std::optional<uint8_t> interface_number);

// An attached camera: its description and the state its controls hold while it stays attached.
class SimCamera {
 public:
  explicit SimCamera(SimCameraConfig config);

  const SimCameraConfig& config() const { return config_; }
  const std::string& serial() const { return config_.serial; }
  // False once the camera's file has been removed (the camera was unplugged).
  bool attached() const;

  orx_exposure_config exposure() const;
  void set_exposure(const orx_exposure_config& value);
  orx_depth_filter_config depth_filter() const;
  void set_depth_filter(const orx_depth_filter_config& value);

 private:
  SimCameraConfig config_;
  mutable std::mutex mutex_;
  orx_exposure_config exposure_;
  orx_depth_filter_config depth_filter_;
};

}  // namespace orx::sim
