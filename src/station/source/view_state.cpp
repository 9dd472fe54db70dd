// View switches and the camera overlay; see view_state.h.
#include "station/source/view_state.h"

#include <fmt/format.h>

#include "station/live_camera/station_camera.h"

namespace orx::station::source {

// The getters and setters all hold the same mutex, so a reader on another thread never sees a
// half-written mode or flag.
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

bool apply_view_command(StationViewState& view, const StationRequest& request) {
  if (auto* r = std::get_if<SetPreviewVisibleRequest>(&request)) {
    // A preview request whose visible field is empty turns the preview on rather than leaving it
    // unchanged.
    view.set_preview_visible(r->visible.value_or(true));
    return true;
  }
  if (auto* r = std::get_if<SetViewModeRequest>(&request)) {
    view.set_mode(r->mode);
    return true;
  }
  return false;
}

void apply_camera_overlay(StationSnapshot& snapshot, live_camera::StationCamera& camera, const StationViewState& view) {
  snapshot.pane_left = camera.pane_status(live_camera::Pane::left);
  snapshot.pane_right = camera.pane_status(live_camera::Pane::right);
  snapshot.pane_depth = camera.pane_status(live_camera::Pane::depth);
  // The stereo pair needs both eyes. With only the left pane available, view_pair is false, while
  // the camera description is still appended below.
  snapshot.view_pair = snapshot.pane_left.available && snapshot.pane_right.available;
  snapshot.view_depth = snapshot.pane_depth.available;
  if (snapshot.pane_left.available || snapshot.pane_right.available || snapshot.pane_depth.available)
    snapshot.device_line = fmt::format("{}; camera: {}", snapshot.device_line, camera.describe());
  // The mode comes from the view state, not the camera, so set_mode shows up in the next snapshot
  // whatever the panes report.
  snapshot.view_mode = view.mode();
}

}  // namespace orx::station::source
