// The station source: the one shared object behind every station command, the snapshot and the panes,
// with its two kinds (the hardware source and the stub). Also the command kinds and the capability.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "station/live_camera/pane_image.h"
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"
#include "station/source/station_snapshot.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

enum class StationCommandKind {
  start = 0,
  continue_run,
  deploy,
  retry_device,
  restore_product_mode,
  use_device,
  stop,
  set_preview_visible,
  set_view_mode,
  set_axis,
  nudge_to,
  release_torque,
  lock_torque,
  clone_movement,
  safe,
  move_joint,
  read_pose,
  add_pose,
  delete_pose,
  set_move_speed,
};
inline constexpr size_t kStationCommandCount = 20;
const char* station_command_name(StationCommandKind kind);
// Exact, case-sensitive lookup among the 20 names in table order.
std::optional<StationCommandKind> station_command_by_name(std::string_view name);

struct StationCapability {
  std::string evidence;
  bool available = false;
  bool simulated = true;
};

// None: the command answered no value (null to the front end).
using CommandResult = Result<std::optional<nlohmann::json>, StationCommandError>;

class StationSource {
 public:
  virtual ~StationSource() = default;
  virtual std::shared_ptr<live_camera::StationCamera> camera() = 0;
  virtual StationSnapshot snapshot() = 0;
  virtual CommandResult command(StationCommandKind kind, const nlohmann::json& args) = 0;
  virtual Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) = 0;
  virtual StationCapability capability() = 0;
  virtual Result<std::string, StationCommandError> probe_arm() = 0;
  virtual std::optional<std::filesystem::path> config_path() = 0;
};

}  // namespace orx::station::source