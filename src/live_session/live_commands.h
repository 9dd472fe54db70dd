// The live-session operations behind the front end's commands and the frame URI scheme: frame-set
// polls and reads, depth samples, stream-frame delivery and fetches, the statistics record and its
// reply, rendered depth, and the stop by command (the trace is live_trace.h's). Transport-free:
// results are records, bytes or errors; the command module turns them into replies.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "live_session/frame_uri.h"
#include "live_session/live_session.h"
#include "live_session/live_trace.h"

namespace orx::live_session {

// "depth16le", "image/jpeg" or "application/octet-stream" by format id.
const char* media_type_for_format(uint32_t format_id);

// The longest the commands let a poll wait for something to answer (their `waitMs` is clamped to it).
constexpr std::chrono::milliseconds kMaxPollWait{250};

// The frame set a poll hands out, with the id text of the session it came from.
struct FrameSetPoll {
  std::string session_id;
  SharedFrameSet frame_set;  // never null
};

// The stream frames a poll hands out (ascending stream id), each with its delivery token.
struct StreamFramesPoll {
  std::string session_id;
  std::vector<DeliveredFrame> frames;  // never empty
};

// One depth reading of a frame set; 0 and 65535 are the camera's "no depth here".
struct DepthSample {
  uint64_t frame_set_id = 0;
  uint32_t x = 0, y = 0;
  uint16_t millimeters = 0;
  bool valid = false;
};

// With `wait`, a poll that would answer nothing first waits up to that long for a frame set (or a
// stream frame) to answer, so the page asks once per frame rather than every few milliseconds.
LiveResult<std::optional<FrameSetPoll>> poll_live_frame_set(LiveSessionSlot& slot, std::string_view session_id,
                                                            std::optional<std::string_view> after_frame_set_id,
                                                            std::chrono::milliseconds wait = {});
LiveResult<std::vector<uint8_t>> get_live_frame_set_member_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                                 std::string_view frame_set_id, uint32_t stream_id);
LiveResult<DepthSample> sample_live_frame_set_depth(LiveSessionSlot& slot, std::string_view session_id,
                                                    std::string_view frame_set_id, uint32_t x, uint32_t y);

LiveResult<std::optional<StreamFramesPoll>> poll_live_stream_frames(
    LiveSessionSlot& slot, std::string_view session_id, const std::optional<std::vector<uint32_t>>& stream_ids,
    const std::optional<std::vector<uint32_t>>& active_stream_ids, std::chrono::milliseconds wait = {});
LiveResult<StreamFramePtr> find_live_stream_frame(LiveSessionSlot& slot, std::string_view session_id,
                                                  uint32_t stream_id, std::string_view token);
LiveResult<std::vector<uint8_t>> live_stream_frame_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                         uint32_t stream_id, std::string_view token);

// A copy of a session's counters: the pipeline's, the acquisition thread's and the stream store's.
struct LiveStatisticsRecord {
  std::string session_id;
  PipelineCounters pipeline;
  LiveSessionStatistics own;
  LiveStreamStore counters;  // counters only; gates and tables are left empty
};
LiveResult<LiveStatisticsRecord> read_live_statistics(LiveSession& session);
LiveResult<LiveStatisticsRecord> get_live_session_statistics(LiveSessionSlot& slot, std::string_view session_id);

// Renders the delivered depth frame in `workspace`, which the caller keeps from render to render.
LiveResult<depth_rendering::RenderedDepthRgba> render_live_depth_rgba(
    LiveSessionSlot& slot, depth_rendering::DepthRenderWorkspace& workspace, std::string_view session_id,
    uint32_t stream_id, std::string_view token, const depth_rendering::DepthRenderOptions& options,
    const std::vector<uint8_t>& palette);

// The latest complete frame set, shared (none yet: null); `polled` is neither read nor changed.
LiveResult<SharedFrameSet> latest_live_frame_set(LiveSessionSlot& slot, std::string_view session_id);
// The latest frame set when its id text is `frame_set_id`; FrameSetReplaced otherwise.
LiveResult<SharedFrameSet> live_frame_set_by_id(LiveSessionSlot& slot, std::string_view session_id,
                                                std::string_view frame_set_id);

// Stop by command. `stop_recording_for_session` stops that session's recording (nothing when none)
// and answers its error; the lifecycle lock is held around the whole stop.
using StopRecordingHook = std::function<std::optional<CommandErrorRecord>(std::string_view session_id)>;
std::optional<CommandErrorRecord> stop_live_session(LiveSessionSlot& slot, std::string_view session_id,
                                                    const StopRecordingHook& stop_recording_for_session);

// Builds the point cloud of a frame set ("ORXP" payload) or its command error.
using PointCloudBuilder =
    std::function<SharedBytesOrError(LiveSessionSlot&, std::string_view session_id, std::string_view frame_set_id,
                                     bool or_newer, uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm)>;

// The `orxframe` scheme over the live slot. A frame's bytes are served from the frame itself, shared
// with the session, never copied. Without a point-cloud builder the route answers the session's
// errors and then that point clouds are unavailable.
class LiveFrameUriSource : public FrameUriSource {
 public:
  LiveFrameUriSource(LiveSessionSlot& slot, depth_rendering::DepthRenderWorkspace& workspace,
                     PointCloudBuilder point_cloud = {})
      : slot_(slot), workspace_(workspace), point_cloud_(std::move(point_cloud)) {}
  std::optional<base::SharedBytes> frame_bytes(std::string_view session_id, uint32_t stream_id,
                                               std::string_view token) override;
  BytesOrError rendered_depth(std::string_view session_id, uint32_t stream_id, std::string_view token,
                              const depth_rendering::DepthRenderOptions& options,
                              const std::vector<uint8_t>& palette) override;
  SharedBytesOrError point_cloud(std::string_view session_id, std::string_view frame_set_id, bool or_newer,
                                 uint32_t decimation, uint32_t minimum_mm, uint32_t maximum_mm) override;

 private:
  LiveSessionSlot& slot_;
  depth_rendering::DepthRenderWorkspace& workspace_;
  PointCloudBuilder point_cloud_;
};

}  // namespace orx::live_session