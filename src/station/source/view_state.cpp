// View switches and the camera overlay; see view_state.h.
#include "station/source/view_state.h"

#include <fmt/format.h>

#include "station/live_camera/station_camera.h"
#include "station/source/command_args.h"

namespace orx::station::source {

PictureMode StationViewState::mode() const {
  std::lock_guard held(mutex_);
  return mode_;
}

bool StationViewState::preview_visible() const {
  std::lock_guard held(mutex_);
  return preview_visible_;
}

void StationViewState::set_mode(PictureMode m) {
  std::lock_guard held(mutex_);
  mode_ = m;
}

void StationViewState::set_preview_visible(bool visible) {
  std::lock_guard held(mutex_);
  preview_visible_ = visible;
}

std::optional<CommandResult> apply_view_command(StationViewState& view, StationCommandKind kind,
                                                const nlohmann::json& args) {
  if (kind == StationCommandKind::set_preview_visible) {
    auto visible = optional_bool_arg(args, "visible");
    if (!visible) return CommandResult(fail(visible.error()));
    view.set_preview_visible(visible->value_or(true));
    return CommandResult(std::optional<nlohmann::json>());
  }
  if (kind == StationCommandKind::set_view_mode) {
    auto mode = require_text_arg(args, "mode");
    if (!mode) return CommandResult(fail(mode.error()));
    if (*mode == "depth") {
      view.set_mode(PictureMode::depth);
    } else if (*mode == "stereo") {
      view.set_mode(PictureMode::stereo);
    } else {
      return CommandResult(fail(StationCommandError::make(
          "invalid_args", fmt::format("Unknown picture mode '{}'; expected stereo or depth", *mode))));
    }
    return CommandResult(std::optional<nlohmann::json>());
  }
  return std::nullopt;
}

void apply_camera_overlay(StationSnapshot& snapshot, live_camera::StationCamera& camera, const StationViewState& view) {
  snapshot.pane_left = camera.pane_status(live_camera::Pane::left);
  snapshot.pane_right = camera.pane_status(live_camera::Pane::right);
  snapshot.pane_depth = camera.pane_status(live_camera::Pane::depth);
  snapshot.view_pair = snapshot.pane_left.available && snapshot.pane_right.available;
  snapshot.view_depth = snapshot.pane_depth.available;
  if (snapshot.pane_left.available || snapshot.pane_right.available || snapshot.pane_depth.available)
    snapshot.device_line = fmt::format("{}; camera: {}", snapshot.device_line, camera.describe());
  snapshot.view_mode = static_cast<uint8_t>(view.mode());
}

}  // namespace orx::station::source