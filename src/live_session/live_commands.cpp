// Reads of the running session for the commands and the frame URI scheme. Each holds one session
// lock at a time, never together with the slot lock, and copies payloads only when they are fetched.
#include "live_session/live_commands.h"

#include "live_session/live_trace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace orx::live_session {
const char* media_type_for_format(uint32_t format_id) {
  // Depth16 frames are named "depth16le", both MJPEG formats "image/jpeg", and any other format
  // the generic octet-stream type.
  if (format_id == kFormatDepth16) return "depth16le";
  if (format_id == kFormatMjpegGray8 || format_id == kFormatMjpegRgb) return "image/jpeg";
  return "application/octet-stream";
}

namespace {

// Runs `poll` on the session until it answers something, the session's signal stays quiet until the
// deadline, or the session ends. The signal's generation is read before each poll, so a change that
// lands between the poll and the wait is not missed.
template <class T, class Poll>
LiveResult<std::optional<T>> poll_with_wait(LiveSessionSlot& slot, std::string_view session_id,
                                            std::chrono::milliseconds wait, Poll poll) {
  // The deadline is fixed once before the lookup, so wake-ups that bring nothing do not extend the
  // total wait beyond `wait`.
  const auto deadline = ChangeSignal::Clock::now() + wait;
  // The session is looked up once and that same object is polled every round; only still_current
  // checks it against the slot again.
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  LiveSession& session = *found.value();
  for (bool first = true;; first = false) {
    // The session is held for the whole poll, but a wait can outlast its place in the slot: a stop or
    // a new session while the poll sleeps. The page tells those apart by the error a lookup answers
    // (not active, replaced), so after each wait the slot must still hold this session, or the poll
    // answers that error rather than the stopped session's empty answer.
    if (!first)
      if (auto gone = still_current(slot, session)) return *gone;
    const std::uint64_t seen = session.changes->generation();
    LiveResult<std::optional<T>> answer = poll(session, first);
    // An error or a found answer returns at once; only an empty answer goes on to wait.
    if (!answer || *answer) return answer;
    // stop_requested may be null. A session asked to stop answers its empty answer instead of
    // sleeping until the deadline.
    const bool ending = session.stop_requested && session.stop_requested->load();
    // When wait_past reports no change before the deadline, the last empty answer is the poll's
    // reply.
    if (ending || !session.changes->wait_past(seen, deadline)) return answer;
  }
}

// Empty when no frame set has arrived yet, or when the latest one is the set the page already has.
// The ids are compared as decimal text, so after "42" with latest 42 answers nothing, and latest
// 43 is handed out.
LiveResult<std::optional<FrameSetPoll>> poll_frame_set_once(LiveSession& session,
                                                            std::optional<std::string_view> after_frame_set_id) {
  auto latest = session.latest_frame_set->lock_unless_poisoned();
  if (!latest) return live_error(LiveErrorKind::StateLockFailed);
  if (!(*latest)->frame_set) return std::optional<FrameSetPoll>{};
  const SharedFrameSet& set = (*latest)->frame_set;
  // An empty after-id counts as absent, so the latest set is handed out whatever its id.
  if (after_frame_set_id && !after_frame_set_id->empty() && *after_frame_set_id == std::to_string(set->frame_set_id))
    return std::optional<FrameSetPoll>{};
  (*latest)->polled = true;
  return std::optional<FrameSetPoll>(FrameSetPoll{session.id_text(), set});
}

}  // namespace

LiveResult<std::optional<FrameSetPoll>> poll_live_frame_set(LiveSessionSlot& slot, std::string_view session_id,
                                                            std::optional<std::string_view> after_frame_set_id,
                                                            std::chrono::milliseconds wait) {
  // The first-round flag is ignored: each round of a frame-set poll looks the same way.
  return poll_with_wait<FrameSetPoll>(slot, session_id, wait, [&](LiveSession& session, bool) {
    return poll_frame_set_once(session, after_frame_set_id);
  });
}

LiveResult<std::vector<uint8_t>> get_live_frame_set_member_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                                 std::string_view frame_set_id, uint32_t stream_id) {
  auto found = live_frame_set_by_id(slot, session_id, frame_set_id);
  if (!found) return found.error();
  const SharedFrameSet& set = found.value();
  // The first member whose stream id matches wins. Its bytes are copied into the reply.
  for (const auto& m : set->members)
    if (m.stream_id == stream_id) return m.bytes;
  return live_error(LiveErrorKind::MemberMissing);
}

// The depth member is the first one carrying kStreamDepth, and it must be depth16. Missing or
// other-format members answer MemberMissing, and coordinates outside the picture answer
// SampleOutOfRange.
LiveResult<DepthSample> sample_live_frame_set_depth(LiveSessionSlot& slot, std::string_view session_id,
                                                    std::string_view frame_set_id, uint32_t x, uint32_t y) {
  auto found = live_frame_set_by_id(slot, session_id, frame_set_id);
  if (!found) return found.error();
  const SharedFrameSet& set = found.value();
  const StreamFrameData* depth = nullptr;
  for (const auto& m : set->members)
    if (m.stream_id == kStreamDepth) {
      depth = &m;
      break;
    }
  if (!depth || depth->format_id != kFormatDepth16) return live_error(LiveErrorKind::MemberMissing);
  if (x >= depth->width || y >= depth->height) return live_error(LiveErrorKind::SampleOutOfRange);
  const uint64_t stride = depth->stride_bytes, size = depth->bytes.size();
  // Computed in 64 bits, so 32-bit coordinates and strides cannot overflow. For example, width
  // 640, height 480, stride 1280 and size 614400 give offset 1280 × 2 + 20 = 2580 for x 10, y 2.
  const uint64_t offset = stride * y + 2ull * x;
  // The payload must be exactly stride × height bytes, and a row must hold at least width two-byte
  // samples, before any byte is read.
  if (stride < 2ull * depth->width || stride * depth->height != size || offset + 2 > size)
    return live_error(LiveErrorKind::InvalidDepthPayload);
  // Little-endian sample. 0 and 65535 count as no depth in the reply's validity flag.
  const uint16_t value = static_cast<uint16_t>(depth->bytes[offset] | (depth->bytes[offset + 1] << 8));
  return DepthSample{set->frame_set_id, x, y, value, value != 0 && value != 65535};
}

LiveResult<LiveStatisticsRecord> read_live_statistics(LiveSession& session) {
  LiveStatisticsRecord copy;
  // The id is copied before either lock is taken. Both locks are then held together while every
  // counter is copied, so the counters come from one moment.
  copy.session_id = session.id_text();
  auto stats = session.statistics->lock_unless_poisoned();
  if (!stats) return live_error(LiveErrorKind::StateLockFailed);
  auto store =
      session.stream_store->lock_unless_poisoned();  // statistics before stream store, as the thread nests them
  if (!store) return live_error(LiveErrorKind::StateLockFailed);
  // A session with no pipeline counters yet reports them zeroed.
  copy.pipeline = (*stats)->pipeline.value_or(PipelineCounters{});
  copy.own.worker_error = (*stats)->worker_error;
  copy.own.consumer_replaced = (*stats)->consumer_replaced;
  copy.own.worker_rounds = (*stats)->worker_rounds;
  copy.own.worker_frames = (*stats)->worker_frames;
  const LiveStreamStore& s = **store;
  copy.counters.stream_replaced = s.stream_replaced;
  copy.counters.stream_frames = s.stream_frames;
  copy.counters.stream_gate_held = s.stream_gate_held;
  copy.counters.stream_gate_overwritten = s.stream_gate_overwritten;
  copy.counters.stream_pairs = s.stream_pairs;
  copy.counters.stream_unpaired = s.stream_unpaired;
  copy.counters.stream_repeated = s.stream_repeated;
  copy.counters.stream_polls = s.stream_polls;
  return copy;
}

LiveResult<std::optional<StreamFramesPoll>> poll_live_stream_frames(
    LiveSessionSlot& slot, std::string_view session_id, const std::optional<std::vector<uint32_t>>& stream_ids,
    const std::optional<std::vector<uint32_t>>& active_stream_ids, std::chrono::milliseconds wait) {
  // Absent stream ids mean streams 1 to 4, and absent active ids mean the requested set. Both go
  // into sets, so duplicate ids collapse.
  const std::set<uint32_t> requested =
      stream_ids ? std::set<uint32_t>(stream_ids->begin(), stream_ids->end()) : std::set<uint32_t>{1, 2, 3, 4};
  const std::set<uint32_t> active =
      active_stream_ids ? std::set<uint32_t>(active_stream_ids->begin(), active_stream_ids->end()) : requested;
  return poll_with_wait<StreamFramesPoll>(
      slot, session_id, wait, [&](LiveSession& session, bool first) -> LiveResult<std::optional<StreamFramesPoll>> {
        // One call is one poll for the trace and the counter, however often it looks while it waits.
        if (first) trace_live_session(session, [](const std::string& line) { std::fputs(line.c_str(), stderr); });
        std::vector<DeliveredFrame> delivered;
        {
          auto store = session.stream_store->lock_unless_poisoned();
          if (!store) return live_error(LiveErrorKind::StateLockFailed);
          // The counter rises once per call, on the first round only.
          if (first) ++(*store)->stream_polls;
          // Frames are chosen under the store lock, and the lock is released before the reply is
          // built.
          delivered = deliver_stream_frames(**store, requested, active);
        }
        // No frame delivered makes the answer empty, so poll_with_wait waits for the next change.
        if (delivered.empty()) return std::optional<StreamFramesPoll>{};
        return std::optional<StreamFramesPoll>(StreamFramesPoll{session.id_text(), std::move(delivered)});
      });
}

namespace {

// The delivered frame of `stream_id` whose token is `token`, from the session the command holds.
LiveResult<StreamFramePtr> find_stream_frame(LiveSession& session, uint32_t stream_id, std::string_view token) {
  StreamFramePtr frame;
  {
    auto store = session.stream_store->lock_unless_poisoned();
    if (!store) return live_error(LiveErrorKind::StateLockFailed);
    frame = fetch_delivered_frame(**store, stream_id, token);
  }
  // Any fetch that finds no frame with this token answers FrameSetReplaced; nothing is notified
  // then.
  if (!frame) return live_error(LiveErrorKind::FrameSetReplaced);
  session.changes->notify();  // the fetch may free the stream for a newer frame a poll is waiting for
  return frame;
}

}  // namespace

LiveResult<StreamFramePtr> find_live_stream_frame(LiveSessionSlot& slot, std::string_view session_id,
                                                  uint32_t stream_id, std::string_view token) {
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  return find_stream_frame(*found.value(), stream_id, token);
}

LiveResult<std::vector<uint8_t>> live_stream_frame_bytes(LiveSessionSlot& slot, std::string_view session_id,
                                                         uint32_t stream_id, std::string_view token) {
  auto found = find_live_stream_frame(slot, session_id, stream_id, token);
  if (!found) return found.error();
  // Copies the frame's bytes out of the shared frame into the command's reply.
  return found.value()->bytes;
}

LiveResult<LiveStatisticsRecord> get_live_session_statistics(LiveSessionSlot& slot, std::string_view session_id) {
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  return read_live_statistics(*found.value());
}

LiveResult<depth_rendering::RenderedDepthRgba> render_live_depth_rgba(
    LiveSessionSlot& slot, depth_rendering::DepthRenderWorkspace& workspace, std::string_view session_id,
    uint32_t stream_id, std::string_view token, const depth_rendering::DepthRenderOptions& options,
    const std::vector<uint8_t>& palette) {
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  auto& session = found.value();
  // The fetch goes through find_stream_frame, so a render notifies waiting polls just as a byte
  // fetch does.
  auto frame = find_stream_frame(*session, stream_id, token);
  if (!frame) return frame.error();
  const StreamFramePtr& f = frame.value();
  // A pseudo-colour or infrared frame is JPEG: read as depth it would render noise, or half an image.
  if (f->format_id != kFormatDepth16)
    return live_error(LiveErrorKind::DepthFilter, depth_rendering::kDepthRenderNeedsDepthText);
  // The workspace entry stays locked for the whole render, so renders from the commands and the
  // scheme run one at a time.
  auto entry = workspace.entry.lock_unless_poisoned();
  if (!entry) return live_error(LiveErrorKind::StateLockFailed);
  // The render state carries over between renders of one session and starts afresh when a
  // different session renders.
  if ((*entry)->session_id != session->id()) **entry = {session->id(), depth_rendering::DepthRenderState{}};
  const depth_rendering::Depth16Image image{f->bytes.data(), f->bytes.size(), f->width, f->height, f->stride_bytes};
  auto rendered = depth_rendering::render_depth_rgba((*entry)->state, image, options, palette.data(), palette.size());
  // A filter error keeps its own text under the DepthFilter kind.
  if (auto* e = std::get_if<depth_rendering::DepthFilterError>(&rendered))
    return live_error(LiveErrorKind::DepthFilter, e->text);
  return std::get<depth_rendering::RenderedDepthRgba>(std::move(rendered));
}

LiveResult<SharedFrameSet> latest_live_frame_set(LiveSessionSlot& slot, std::string_view session_id) {
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  return found.value()->latest();
}

LiveResult<SharedFrameSet> live_frame_set_by_id(LiveSessionSlot& slot, std::string_view session_id,
                                                std::string_view frame_set_id) {
  auto found = live_session_for_id(slot, session_id);
  if (!found) return found.error();
  return found.value()->frame_set(frame_set_id);
}

std::optional<CommandErrorRecord> stop_live_session(LiveSessionSlot& slot, std::string_view session_id,
                                                    const StopRecordingHook& stop_recording_for_session) {
  // The lifecycle lock is held for the whole stop.
  auto lifecycle = slot.lifecycle.lock_unless_poisoned();
  if (!lifecycle) return map_live_session_error(live_error(LiveErrorKind::StateLockFailed));
  if (stop_recording_for_session) {
    // The session's recording is stopped first; a failure there ends the stop before the session
    // is even looked up.
    if (auto err = stop_recording_for_session(session_id)) return err;
  }
  auto found = live_session_for_id(slot, session_id);
  if (!found) return map_live_session_error(found.error());
  std::shared_ptr<LiveSession> session = std::move(found.value());
  // A worker that fails to stop leaves the slot untouched.
  if (auto err = stop_live_session_worker(*session)) return map_live_session_error(*err);
  auto held = slot.state.lock_unless_poisoned();
  if (!held) return map_live_session_error(live_error(LiveErrorKind::StateLockFailed));
  // The slot is cleared only when it still holds this very session.
  if ((*held)->session == session) (*held)->session = nullptr;
  return std::nullopt;
}

std::optional<base::SharedBytes> LiveFrameUriSource::frame_bytes(std::string_view session_id, uint32_t stream_id,
                                                                 std::string_view token) {
  // Every lookup or fetch error becomes absent, which serve_frame_uri answers as 410 "frame
  // replaced".
  auto found = find_live_stream_frame(slot_, session_id, stream_id, token);
  if (!found) return std::nullopt;
  StreamFramePtr frame = std::move(found.value());
  // The reference is taken before the pointer is moved into the body, so data and size come from
  // the frame the body keeps as its owner.
  const std::vector<uint8_t>& bytes = frame->bytes;
  return base::SharedBytes(std::move(frame), bytes.data(), bytes.size());
}

BytesOrError LiveFrameUriSource::rendered_depth(std::string_view session_id, uint32_t stream_id, std::string_view token,
                                                const depth_rendering::DepthRenderOptions& options,
                                                const std::vector<uint8_t>& palette) {
  auto rendered = render_live_depth_rgba(slot_, workspace_, session_id, stream_id, token, options, palette);
  if (!rendered) return map_live_session_error(rendered.error());
  // Live errors are mapped to command records; a successful render is encoded as the RGBA payload.
  return depth_rendering::encode_depth_rgba_payload(std::move(rendered.value()));
}

SharedBytesOrError LiveFrameUriSource::point_cloud(std::string_view session_id, std::string_view frame_set_id,
                                                   bool or_newer, uint32_t decimation, uint32_t minimum_mm,
                                                   uint32_t maximum_mm) {
  // The point-cloud module's builder, when set, gets the slot and every argument unchanged.
  if (point_cloud_) return point_cloud_(slot_, session_id, frame_set_id, or_newer, decimation, minimum_mm, maximum_mm);
  auto found = live_session_for_id(slot_, session_id);
  if (!found) return map_live_session_error(found.error());
  return map_live_session_error(live_error(LiveErrorKind::PointCloudUnavailable));
}

}  // namespace orx::live_session
