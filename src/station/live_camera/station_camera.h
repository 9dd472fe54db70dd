// The station's view of the live camera: pane images, a left/right pair from one instant and pane
// availability, read from the application's live session and never opening the camera itself. One
// instance is shared by the managed state and whichever station source is current.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "station/live_camera/frame_reader.h"
#include "station/live_camera/pane_image.h"
#include "station/result.h"
#include "station/source/station_command_error.h"

namespace orx::station::live_camera {

class StationCamera {
 public:
  explicit StationCamera(std::shared_ptr<StationFrameReader> reader,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(500))
      : reader_(std::move(reader)), wait_(wait) {}

  Result<PaneImage, source::StationCommandError> frame(Pane pane);
  Result<std::pair<PaneImage, PaneImage>, source::StationCommandError> pair();
  bool available(Pane pane);
  std::optional<std::string> unavailable_reason(Pane pane);
  PaneStatus pane_status(Pane pane);
  std::string describe();
  std::optional<std::string> device_serial() { return reader_->device_serial(); }

  std::chrono::milliseconds wait() const { return wait_; }

 private:
  std::shared_ptr<StationFrameReader> reader_;
  std::chrono::milliseconds wait_;
};

// "{pane} pane unavailable: {text}" with code frame_unavailable.
source::StationCommandError pane_unavailable(Pane pane, const std::string& text);

}  // namespace orx::station::live_camera