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
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"

namespace orx::station::live_camera {

class StationCamera {
 public:
  explicit StationCamera(std::shared_ptr<StationFrameReader> reader,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(500))
      : reader_(std::move(reader)), wait_(wait) {}

  Result<PaneImage, StationCommandError> frame(Pane pane);
  Result<std::pair<PaneImage, PaneImage>, StationCommandError> pair();
  // A pair for a capture: from a frame set newer than `after`, the set taken last time. A set that is
  // not newer (a camera that stopped delivering keeps its last set) is refused, never answered again.
  struct FreshPair {
    PaneImage left, right;
    FrameSetMark mark;
  };
  Result<FreshPair, StationCommandError> fresh_pair(const std::optional<FrameSetMark>& after);
  std::optional<std::string> capture_failure() { return reader_->capture_failure(); }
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
StationCommandError pane_unavailable(Pane pane, const std::string& text);

}  // namespace orx::station::live_camera