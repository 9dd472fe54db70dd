// The small interface the station camera reads frames through: the newest image of a pane, a left/right
// pair from one frame set, and whether a live session is there at all. Failures are plain texts; the
// camera wraps them with the pane's name.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "station/live_camera/pane_image.h"
#include "station/errors/result.h"

namespace orx::station::live_camera {

// A frame set already taken: its session and its id.
struct FrameSetMark {
  std::string session_id;
  uint64_t frame_set_id = 0;
};

class StationFrameReader {
 public:
  virtual ~StationFrameReader() = default;
  virtual Result<ChannelFrame, std::string> frame(Pane pane, std::chrono::milliseconds wait) = 0;
  virtual Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair(std::chrono::milliseconds wait) = 0;
  // A pair from a frame set newer than `after` (any set of another session is newer). A reader that
  // cannot wait for a newer set answers as `pair` does, and the camera refuses a set that is not newer.
  virtual Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair_newer_than(
      std::chrono::milliseconds wait, const std::optional<FrameSetMark>& after) {
    (void)after;
    return pair(wait);
  }
  // Why the current session's capture ended (a removed camera); none while it captures or when no
  // session runs.
  virtual std::optional<std::string> capture_failure() { return std::nullopt; }
  virtual bool running() = 0;
  virtual std::optional<std::string> reason() = 0;
  virtual std::string describe() = 0;
  // The serial of the camera the frames come from; none when no session runs or it is not known.
  virtual std::optional<std::string> device_serial() { return std::nullopt; }
};

}  // namespace orx::station::live_camera