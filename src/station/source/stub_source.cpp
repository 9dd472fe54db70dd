// The stub station source and the names of the station commands.
#include "station/source/stub_source.h"

#include <fmt/format.h>

#include "station/live_camera/station_camera.h"

namespace orx::station::source {
namespace {

// Indexed by the enum's underlying value, so entries must follow StationCommandKind's order; for
// example, continue_run (1) is spelled "continue".
constexpr const char* kCommandNames[kStationCommandCount] = {
    "start",
    "continue",
    "deploy",
    "retry_device",
    "restore_product_mode",
    "use_device",
    "stop",
    "set_preview_visible",
    "set_view_mode",
    "set_axis",
    "nudge_to",
    "release_torque",
    "lock_torque",
    "clone_movement",
    "safe",
    "move_joint",
    "read_pose",
    "add_pose",
    "delete_pose",
    "set_move_speed",
};

}  // namespace

// Precondition: `kind` is one of the declared enumerators, because the value is used directly as
// an index into the table.
const char* station_command_name(StationCommandKind kind) {
  return kCommandNames[static_cast<size_t>(kind)];
}

// A linear scan that returns the first matching index as the kind; "continue_run" finds nothing,
// since the table spells it "continue".
std::optional<StationCommandKind> station_command_by_name(std::string_view name) {
  for (size_t i = 0; i < kStationCommandCount; ++i)
    if (name == kCommandNames[i]) return static_cast<StationCommandKind>(i);
  return std::nullopt;
}

// A fixed idle picture with preset speeds and texts; the camera's panes and view are overlaid only
// when a camera is held.
StationSnapshot StubStationSource::snapshot() {
  StationSnapshot s;
  s.state = StationState::IDLE;
  s.primary_action = PrimaryAction::start;
  s.primary_label = "Start calibration";
  s.primary_enabled = true;
  s.progress = fmt::format("{} poses in total", 0);
  s.message = "Idle: mount the device on the arm, then press \"Start calibration\"";
  s.result_line = "None yet (press \"Start calibration\")";
  s.deploy_state = DeployState::idle;
  s.move_speed = 300;
  s.park_speed = 300;
  s.park_time_ms = 800;
  s.exact_speed = 25;
  s.device_line = "No device detected: probe automatically when the window opens";
  s.view_mode = PictureMode::stereo;
  if (camera_) apply_camera_overlay(s, *camera_, view_);
  return s;
}

namespace {

// Both forms give the same code and text, and the second appends the reason in parentheses.
StationCommandError unavailable(StationCommandKind kind, const std::optional<std::string>& why) {
  if (!why)
    return StationCommandError::make(
        "source_unavailable",
        fmt::format("Command \"{}\" is unavailable: no station is loaded", station_command_name(kind)));
  return StationCommandError::make(
      "source_unavailable",
      fmt::format("Command \"{}\" is unavailable: no station is loaded ({})", station_command_name(kind), *why));
}

}  // namespace

// Only when a camera is held can a view command that apply_view_command takes be answered with no
// value; every other request is refused with the command's name and `why_`.
StationResult StubStationSource::command(const StationRequest& request) {
  if (camera_ && apply_view_command(view_, request)) return StationReply();
  return fail(unavailable(request_kind(request), why_));
}

// Without a camera, every pane is refused with "frame_unavailable", naming the pane.
Result<live_camera::PaneImage, StationCommandError> StubStationSource::frame(live_camera::Pane pane) {
  if (camera_) return camera_->frame(pane);
  return fail(StationCommandError::make(
      "frame_unavailable", fmt::format("{} pane unavailable: no station is loaded, so there is no camera frame to show",
                                       live_camera::pane_display_name(pane))));
}

// Always unavailable and simulated, whatever the stub holds.
StationCapability StubStationSource::capability() {
  StationCapability c;
  c.available = false;
  c.simulated = true;
  c.evidence =
      "Trovik is not verified on real hardware: it has not been tried on a real arm yet, so the arm is reported as "
      "\"unavailable/simulated\"; a compiling bridge and passing unit tests are not capability evidence";
  return c;
}

// Always fails, because the stub has no arm to reach.
Result<std::string, StationCommandError> StubStationSource::probe_arm() {
  return fail(StationCommandError::make(
      "source_unavailable",
      "This source has no arm to probe: the stub source touches no hardware, so there is no online evidence"));
}

}  // namespace orx::station::source
