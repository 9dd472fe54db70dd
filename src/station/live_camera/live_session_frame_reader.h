// The station camera's reader over the application's live-session slot: it finds the running session,
// polls its latest frame set for a pane or a left/right pair, and never starts, stops or reconfigures
// the session. This file is the only place that knows how the live session hands out frame sets.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/native_state.hpp"
#include "station/live_camera/frame_reader.h"

namespace orx::live {
struct LiveFrameSet;
}

namespace orx::station {

class LiveSessionFrameReader final : public StationFrameReader {
 public:
  explicit LiveSessionFrameReader(std::shared_ptr<app::LiveSessionSlot> slot) : slot_(std::move(slot)) {}

  Result<ChannelFrame, std::string> frame(Pane pane, std::chrono::milliseconds wait) override;
  Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair(std::chrono::milliseconds wait) override;
  bool running() override;
  std::optional<std::string> reason() override;
  std::string describe() override;
  std::optional<std::string> device_serial() override;

 private:
  struct Current {
    std::optional<std::string> session_id;  // present: running
    std::optional<std::string> not_running;  // the text when no session is there
    bool poisoned = false;
  };
  Current current_session();
  Result<live::LiveFrameSet, std::string> wait_for_frame_set(const std::string& session_id,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::chrono::milliseconds wait,
                                                             const std::optional<std::string>& previous);

  std::shared_ptr<app::LiveSessionSlot> slot_;
};

}  // namespace orx::station
