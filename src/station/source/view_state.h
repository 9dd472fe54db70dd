// The picture switches both station sources keep (stereo or depth, preview on or off), the two view
// commands that set them, and the camera overlay that fills a snapshot's panes from the live camera.
#pragma once

#include <mutex>
#include <optional>

#include "station/source/station_source.h"

namespace orx::station::source {

class StationViewState {
 public:
  PictureMode mode() const;
  bool preview_visible() const;
  void set_mode(PictureMode m);
  void set_preview_visible(bool visible);

 private:
  mutable std::mutex mutex_;
  PictureMode mode_ = PictureMode::stereo;
  bool preview_visible_ = true;
};

// set_preview_visible and set_view_mode; false for any other request (not handled here).
bool apply_view_command(StationViewState& view, const StationRequest& request);

// Copies the camera's pane states into the snapshot and, when any pane is available, adds the
// camera's description to the device line; then the picture mode of the view state.
void apply_camera_overlay(StationSnapshot& snapshot, live_camera::StationCamera& camera, const StationViewState& view);

}  // namespace orx::station::source