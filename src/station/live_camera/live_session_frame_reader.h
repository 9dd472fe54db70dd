// The station camera's reader over the application's live-session slot: it finds the running session,
// subscribes to its frame sets and waits for a new one for a pane or a left/right pair, and never
// starts, stops or reconfigures the session. This file is the only place that knows how the live
// session hands out frame sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/native_state.h"
#include "live_session/frame_sink.h"
#include "station/live_camera/frame_reader.h"

namespace orx::live_session {
struct LiveSession;
}

namespace orx::station::live_camera {

// Keeps the newest frame set the session published and wakes the readers waiting for it.
class NewestFrameSet final : public live_session::FrameSink {
 public:
  void on_frame_set(const live_session::SharedFrameSet& frame_set) override;
  void on_capture_failed(const std::string& failure) override;
  // The failure that ended the session's capture, once it came.
  std::optional<std::string> failure();
  // Waits until the newest set is not `previous`, or `until`; the newest set either way (null: none yet).
  live_session::SharedFrameSet wait_other_than(std::optional<uint64_t> previous,
                                               std::chrono::steady_clock::time_point until);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  live_session::SharedFrameSet newest_;
  std::optional<std::string> failure_;
};

class LiveSessionFrameReader final : public StationFrameReader {
 public:
  explicit LiveSessionFrameReader(std::shared_ptr<core::LiveSessionSlot> slot) : slot_(std::move(slot)) {}

  Result<ChannelFrame, std::string> frame(Pane pane, std::chrono::milliseconds wait) override;
  Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair(std::chrono::milliseconds wait) override;
  Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair_newer_than(
      std::chrono::milliseconds wait, const std::optional<FrameSetMark>& after) override;
  std::optional<std::string> capture_failure() override;
  bool running() override;
  std::optional<std::string> reason() override;
  std::string describe() override;
  std::optional<std::string> device_serial() override;

 private:
  struct Current {
    std::optional<std::string> session_id;   // present: running
    std::optional<std::string> not_running;  // the text when no session is there
    bool poisoned = false;
  };
  Current current_session();
  // The sink subscribed to `session`, subscribing anew when the session changed.
  std::shared_ptr<NewestFrameSet> sink_for(const std::shared_ptr<live_session::LiveSession>& session);
  Result<std::pair<ChannelFrame, ChannelFrame>, std::string> pair_after(std::chrono::milliseconds wait,
                                                                        const std::optional<FrameSetMark>& after);
  Result<live_session::SharedFrameSet, std::string> wait_for_frame_set(const std::string& session_id,
                                                                       std::chrono::steady_clock::time_point deadline,
                                                                       std::chrono::milliseconds wait,
                                                                       const std::optional<uint64_t>& previous);

  std::shared_ptr<core::LiveSessionSlot> slot_;
  std::mutex subscription_mutex_;
  std::weak_ptr<live_session::LiveSession> subscribed_session_;
  std::shared_ptr<NewestFrameSet> sink_;
  live_session::Subscription subscription_;
};

}  // namespace orx::station::live_camera