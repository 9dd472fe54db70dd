// The small interface the station camera reads frames through: the newest image of a pane, a left/right
// pair from one frame set, and whether a live session is there at all. Failures are plain texts; the
// camera wraps them with the pane's name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "station/live_camera/pane_image.h"
#include "station/result.h"

namespace orx::station::live_camera {

class StationFrameReader {
 public:
  virtual ~StationFrameReader() = default;
  virtual Result<ChannelFrame, std::string> frame(Pane pane, std::chrono::milliseconds wait) = 0;
  virtual Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair(std::chrono::milliseconds wait) = 0;
  virtual bool running() = 0;
  virtual std::optional<std::string> reason() = 0;
  virtual std::string describe() = 0;
  // The serial of the camera the frames come from; none when no session runs or it is not known.
  virtual std::optional<std::string> device_serial() { return std::nullopt; }
};

}  // namespace orx::station::live_camera