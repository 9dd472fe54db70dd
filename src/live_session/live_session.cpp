// Live session lifecycle and the acquisition thread. The thread owns the frame source from the
// moment the session is published; it validates everything before publishing it, keeps the latest
// frame set and the newest frame per stream, and hands both to the subscribers without copying.
#include "live_session/live_session.h"

#include <pthread.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "base/thread_name.h"

namespace orx::live_session {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFramesPerCycle = 64;
constexpr uint32_t kFirstWaitMs = 50;
constexpr auto kStatisticsPeriod = std::chrono::milliseconds(200);
constexpr std::size_t kThreadStack = 2 * 1024 * 1024;

void record_worker_error(const AcquisitionShared& shared, const std::string& text) {
  if (auto stats = shared.statistics->lock_unless_poisoned()) (*stats)->worker_error = text;
}

std::optional<std::string> check_single_frame(const StreamFrameData& f) {
  if (f.sync_id == 0 || !(f.sync_flags & kSyncFlagValid))
    return "SDK returned a stream frame without device sync metadata";
  return validate_frame_set_member(f.stream_id, f.format_id, f.width, f.height, f.stride_bytes, f.bytes, f.stream_id);
}

// Handles one single frame; the text of a failure that ends the thread.
std::optional<std::string> handle_frame(const AcquisitionShared& shared, StreamFrameData&& data) {
  // Validation comes first, so a frame that fails is never handed to subscribers or to the store.
  if (auto err = check_single_frame(data)) return err;
  // Moved into one shared const record, so the sinks and the stream store hold the same bytes
  // without a copy.
  auto frame = std::make_shared<const StreamFrameData>(std::move(data));
  shared.sinks->publish_frame(frame);
  // Subscribers get the frame before the store does; if the store lock is poisoned, the frame has
  // still been published to the sinks.
  if (auto store = shared.stream_store->lock_unless_poisoned()) accept_stream_frame(**store, std::move(frame));
  return std::nullopt;
}

// Accepts a strict set only if it has a nonzero id and exactly three members, each carrying the
// set's id as its sync id, marked valid and not marked repeated; then it is published and becomes
// the latest.
std::optional<std::string> handle_frame_set(const AcquisitionShared& shared, uint32_t primary_stream_id,
                                            LiveFrameSet&& in) {
  if (in.frame_set_id == 0) return "SDK returned a frame set without a device ID";
  if (in.members.size() != 3) return "SDK returned null FrameSet member";
  // The members' roles are fixed by position: primary first, then left infrared, then right
  // infrared.
  const uint32_t expected[3] = {primary_stream_id, kStreamLeftIr, kStreamRightIr};
  for (int i = 0; i < 3; ++i) {
    const StreamFrameData& m = in.members[i];
    if (m.sync_id != in.frame_set_id || !(m.sync_flags & kSyncFlagValid) || (m.sync_flags & kSyncFlagRepeated))
      return "SDK returned an incomplete or repeated strict frame set";
    if (auto err = validate_frame_set_member(m.stream_id, m.format_id, m.width, m.height, m.stride_bytes, m.bytes,
                                             expected[i]))
      return err;
  }
  // The source's records become the published set as they are: the bytes are moved, never copied.
  SharedFrameSet published = std::make_shared<const LiveFrameSet>(std::move(in));
  shared.sinks->publish_frame_set(published);
  if (auto latest = shared.latest_frame_set->lock_unless_poisoned()) {
    // A latest set that was never polled is replaced unseen and counted; for example, sets 7 and 8
    // arriving between two polls count one replacement.
    const bool unpolled = (*latest)->frame_set && !(*latest)->polled;
    (*latest)->frame_set = std::move(published);
    (*latest)->polled = false;
    if (unpolled) {
      if (auto stats = shared.statistics->lock_unless_poisoned()) ++(*stats)->consumer_replaced;
    }
  }
  return std::nullopt;
}

// Carries the loop body and the panicked flag through the C entry point of pthread_create; the new
// thread frees it.
struct ThreadStart {
  std::function<void()> body;
  std::shared_ptr<std::atomic<bool>> panicked;
};

void* thread_entry(void* arg) {
  // Takes ownership of the pointer handed to pthread_create, so the record is freed when the
  // thread ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  base::set_current_thread_name("orx-strict-frameset");
  try {
    start->body();
  } catch (...) {
    start->panicked->store(true);
  }
  return nullptr;
}

}  // namespace

// A single frame passes its own stream id twice, so for it only geometry, format and payload can
// fail.
std::optional<std::string> validate_frame_set_member(uint32_t profile_stream_kind, uint32_t format, uint32_t width,
                                                     uint32_t height, uint32_t stride,
                                                     const std::vector<uint8_t>& payload, uint32_t expected_stream_id) {
  if (profile_stream_kind != expected_stream_id || width == 0 || height == 0)
    return "SDK strict FrameSet member does not match its selected role or geometry";
  // Depth16 is accepted only in the depth role. The payload must be exactly height × stride bytes,
  // and each row must hold 2 bytes per pixel: 640×480 with stride 1280 needs 614400 bytes, while
  // stride 1200 fails.
  if (expected_stream_id == kStreamDepth && format == kFormatDepth16) {
    // Device-reported stride and height: the product is taken in 64 bits.
    if (payload.size() != uint64_t{height} * stride || uint64_t{stride} < 2ull * width)
      return "Depth16 payload does not match its stride and geometry";
    return std::nullopt;
  }
  // Gray MJPEG is accepted only for the infrared roles and RGB MJPEG only for pseudo-colour; every
  // other pairing, including Depth16 outside the depth role, is unsupported.
  const bool jpeg =
      (format == kFormatMjpegGray8 && (expected_stream_id == kStreamLeftIr || expected_stream_id == kStreamRightIr)) ||
      (format == kFormatMjpegRgb && expected_stream_id == kStreamPseudoColor);
  if (jpeg) {
    const std::size_t n = payload.size();
    // Only the start marker FF D8 and the end marker FF D9 are checked; 4 bytes is the smallest
    // payload that holds both.
    if (n < 4 || payload[0] != 0xFF || payload[1] != 0xD8 || payload[n - 2] != 0xFF || payload[n - 1] != 0xD9)
      return "MJPEG member is shorter than a JPEG envelope";
    return std::nullopt;
  }
  return "SDK strict FrameSet member uses an unsupported Corvel format";
}

void acquisition_loop(AcquisitionSource& source, uint32_t primary_stream_id, const AcquisitionShared& shared) {
  // Starting one period in the past makes the first cycle read the pipeline counters.
  auto last_refresh = Clock::now() - kStatisticsPeriod;
  std::string error;
  std::optional<std::string> ended_by;  // the failure that ends the thread
  // The stop flag is checked only between cycles, so a stop takes effect after the current cycle's
  // waits and draining.
  while (!shared.stop_requested->load()) {
    uint32_t frames = 0;
    bool frame_phase_failed = false;
    bool announce_frame_set = false;
    for (uint32_t k = 0; k < kFramesPerCycle; ++k) {
      StreamFrameData data;
      // Only the first wait of a cycle blocks, for up to 50 ms; later waits pass 0, so an empty
      // queue ends the frame phase at once.
      const WaitOutcome outcome = source.next_frame(k == 0 ? kFirstWaitMs : 0, data, error);
      if (outcome == WaitOutcome::Timeout) break;
      std::optional<std::string> failure;
      // On Failed, the source has written its text into error.
      if (outcome == WaitOutcome::Failed)
        failure = error;
      else
        failure = handle_frame(shared, std::move(data));
      if (failure) {
        record_worker_error(shared, *failure);
        ended_by = failure;
        frame_phase_failed = true;
        break;
      }
      ++frames;
    }
    // One notify covers all frames of the cycle; a cycle with no frames neither notifies nor
    // counts a round.
    if (frames > 0) {
      shared.changes->notify();  // once for the frames that arrived together
      if (auto stats = shared.statistics->lock_unless_poisoned()) {
        ++(*stats)->worker_rounds;
        (*stats)->worker_frames += frames;
      }
    }
    // Leaving only here means frames that arrived before the failure are still announced and
    // counted.
    if (frame_phase_failed) break;  // a failing frame source ends the thread at once

    // Frame sets are drained without waiting until the source answers Timeout.
    for (;;) {
      LiveFrameSet set;
      const WaitOutcome outcome = source.next_frame_set(set, error);
      if (outcome == WaitOutcome::Timeout) break;
      // Set before validation, so even a cycle whose set fails still notifies after this loop.
      if (outcome == WaitOutcome::Item) announce_frame_set = true;
      std::optional<std::string> failure;
      if (outcome == WaitOutcome::Failed)
        failure = error;
      else
        failure = handle_frame_set(shared, primary_stream_id, std::move(set));
      if (failure) {
        record_worker_error(shared, *failure);
        ended_by = failure;
        // A frame-set failure raises the stop flag instead of leaving at once: the notify and the
        // statistics refresh below still run, and the while condition then ends the loop.
        shared.stop_requested->store(true);
        break;
      }
    }
    if (announce_frame_set) shared.changes->notify();

    const auto now = Clock::now();
    if (now - last_refresh >= kStatisticsPeriod) {
      last_refresh = now;
      PipelineCounters counters;
      // A failed read keeps the previous counters.
      if (source.read_statistics(counters)) {
        if (auto stats = shared.statistics->lock_unless_poisoned()) (*stats)->pipeline = counters;
      }
    }
  }
  // No frame set will come any more: a subscriber must not wait for one (a removed camera would
  // otherwise leave a recording active until someone refreshes the device list).
  if (ended_by) shared.sinks->publish_capture_failure(*ended_by);
  // Once the thread has started, this is the one place the source is stopped and destroyed,
  // whether the loop ended by request or by failure.
  source.stop_and_destroy();
  // Notified after the source is destroyed.
  shared.changes->notify();  // a waiting poll answers now rather than at its deadline
}

LiveResult<SharedFrameSet> LiveSession::latest() const {
  // A session built without the shared slot answers an empty set, not an error.
  if (!latest_frame_set) return SharedFrameSet{};
  auto held = latest_frame_set->lock_unless_poisoned();
  if (!held) return live_error(LiveErrorKind::StateLockFailed);
  return (*held)->frame_set;
}

LiveResult<SharedFrameSet> LiveSession::frame_set(std::string_view frame_set_id) const {
  auto found = latest();
  if (!found.ok()) return found;
  const SharedFrameSet& set = found.value();
  // "0042" names no frame set, as it names no session.
  if (!set || std::to_string(set->frame_set_id) != frame_set_id) return live_error(LiveErrorKind::FrameSetReplaced);
  return found;
}

// With latest set 45, "42" and "45" both return set 45, while "46" answers FrameSetReplaced.
LiveResult<SharedFrameSet> LiveSession::frame_set_or_newer(std::string_view frame_set_id) const {
  auto found = latest();
  if (!found.ok()) return found;
  const SharedFrameSet& set = found.value();
  uint64_t named = 0;
  const char* end = frame_set_id.data() + frame_set_id.size();
  // from_chars rejects a sign, whitespace and values beyond 64 bits; the round trip below rejects
  // leading zeros.
  const auto [stop, failure] = std::from_chars(frame_set_id.data(), end, named);
  // Only the text an id is written as names it: "0042", "+42" and "42x" name no frame set.
  const bool canonical = failure == std::errc{} && stop == end && std::to_string(named) == frame_set_id;
  // An empty slot also answers FrameSetReplaced.
  if (!set || !canonical || set->frame_set_id < named) return live_error(LiveErrorKind::FrameSetReplaced);
  return found;
}

LiveResult<std::shared_ptr<LiveSession>> live_session_for_id(LiveSessionSlot& slot, std::string_view session_id) {
  std::shared_ptr<core::LiveSession> found;
  {
    auto held = slot.state.lock_unless_poisoned();  // held only for the lookup
    if (!held) return live_error(LiveErrorKind::StateLockFailed);
    // Copying the pointer keeps the session alive after the lock is released.
    found = (*held)->session;
  }
  if (!found) return live_error(LiveErrorKind::NotActive);
  // Ids are compared as texts: "0042" names no session, not session 42.
  if (std::to_string(found->id()) != session_id) return live_error(LiveErrorKind::Replaced);
  // The slot holds the core base type; a session of another kind answers NotActive.
  auto session = std::dynamic_pointer_cast<LiveSession>(found);
  if (!session) return live_error(LiveErrorKind::NotActive);
  return session;
}

std::optional<LiveSessionError> still_current(LiveSessionSlot& slot, const LiveSession& session) {
  std::shared_ptr<core::LiveSession> current;
  {
    auto held = slot.state.lock_unless_poisoned();
    if (!held) return live_error(LiveErrorKind::StateLockFailed);
    current = (*held)->session;
  }
  if (!current) return live_error(LiveErrorKind::NotActive);
  // Compared by address, so a session with the same id that is a different object still answers
  // Replaced.
  if (current.get() != &session) return live_error(LiveErrorKind::Replaced);
  return std::nullopt;
}

std::optional<LiveSessionError> stop_live_session_worker(LiveSession& session) {
  // Raised before the thread is taken, so the loop ends after its current cycle while the join
  // waits.
  session.stop_requested->store(true);
  std::optional<pthread_t> thread;
  std::shared_ptr<std::atomic<bool>> panicked;
  {
    auto held = session.acquisition_thread.lock_unless_poisoned();
    if (!held) return live_error(LiveErrorKind::StateLockFailed);
    // Emptying the record under the lock lets only one caller join; a second caller finds no
    // thread and returns success.
    thread = std::exchange((*held)->thread, std::nullopt);
    panicked = (*held)->panicked;
  }
  if (!thread) return std::nullopt;  // already stopped by someone else
  // Joined outside the lock, so other users of the record are not blocked during the stop.
  pthread_join(*thread, nullptr);
  if (panicked && panicked->load()) return live_error(LiveErrorKind::WorkerFailed, "acquisition thread panicked");
  return std::nullopt;
}

std::optional<LiveSessionError> stop_current_live_session(LiveSessionSlot& slot) {
  std::shared_ptr<core::LiveSession> taken;
  {
    auto held = slot.state.lock_unless_poisoned();
    if (!held) return live_error(LiveErrorKind::StateLockFailed);
    // Once the session is out of the slot, new lookups answer NotActive while the old thread is
    // still being joined.
    taken = std::move((*held)->session);
    (*held)->session = nullptr;
  }
  auto session = std::dynamic_pointer_cast<LiveSession>(taken);
  if (!session) return std::nullopt;
  return stop_live_session_worker(*session);
}

LiveResult<std::string> spawn_acquisition_thread(LiveSessionSlot& slot, const StrictSessionSelection& selection,
                                                 std::unique_ptr<AcquisitionSource> source) {
  // Every early return goes through this, so the source is stopped and destroyed on each failure
  // before a thread owns it.
  auto destroy_source = [&] {
    if (source) source->stop_and_destroy();
    source.reset();
  };
  const uint32_t primary = selection.primary_stream_id;
  if (primary != kStreamDepth && primary != kStreamPseudoColor) {
    destroy_source();
    return live_error(LiveErrorKind::InvalidSelection, "primary must be Depth or Pseudo Color");
  }
  if (selection.primary_profile_index == selection.left_profile_index ||
      selection.primary_profile_index == selection.right_profile_index ||
      selection.left_profile_index == selection.right_profile_index) {
    destroy_source();
    return live_error(LiveErrorKind::InvalidSelection, "profile indices must be distinct");
  }
  // The running session is stopped and its thread joined before the new source is drained; if that
  // fails, the start ends with the same error.
  if (auto err = stop_current_live_session(slot)) {
    destroy_source();
    return *err;
  }
  uint64_t id = 0;
  {
    auto held = slot.state.lock_unless_poisoned();
    if (!held) {
      destroy_source();
      return live_error(LiveErrorKind::StateLockFailed);
    }
    // Ids only grow, so an id text kept from an older session answers Replaced.
    id = (*held)->next_session_id++;
  }

  // The thread and the session record get the same shared records; this is how readers see what
  // the thread fills.
  AcquisitionShared shared{std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<base::Guarded<LatestFrameSetSlot>>(),
                           std::make_shared<base::Guarded<LiveStreamStore>>(),
                           std::make_shared<base::Guarded<LiveSessionStatistics>>(), std::make_shared<FrameSinks>()};
  auto panicked = std::make_shared<std::atomic<bool>>(false);

  // The thread owns the source from here; a start that fails hands it back for destruction.
  std::shared_ptr<AcquisitionSource> owned(std::move(source));
  auto start = std::make_unique<ThreadStart>();
  start->panicked = panicked;
  // The closure holds copies of the shared pointers, so the source and the records outlive this
  // function.
  start->body = [owned, primary, shared] { acquisition_loop(*owned, primary, shared); };

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_entry, start.get());
  pthread_attr_destroy(&attr);
  // The thread never ran, so the source and the start record are still owned here and are
  // destroyed here.
  if (rc != 0) {
    start.reset();
    owned->stop_and_destroy();
    return live_error(LiveErrorKind::WorkerFailed, std::strerror(rc));
  }
  // Ownership of the start record passes to thread_entry only once pthread_create has succeeded.
  start.release();  // the thread frees it

  // The thread is already running, so it may fill the shared records before the session reaches
  // the slot.
  auto session = std::make_shared<LiveSession>(id);
  session->serial = selection.serial;
  session->stop_requested = shared.stop_requested;
  session->latest_frame_set = shared.latest_frame_set;
  session->stream_store = shared.stream_store;
  session->statistics = shared.statistics;
  session->sinks = shared.sinks;
  session->changes = shared.changes;
  session->depth_intrinsics = selection.depth_intrinsics;
  session->primary_stream_id = selection.primary_stream_id;
  if (auto held = session->acquisition_thread.lock_unless_poisoned()) {
    (*held)->thread = thread;
    (*held)->panicked = panicked;
  }

  // The session is published last, so lookups find it only once its thread record is filled.
  auto held = slot.state.lock_unless_poisoned();
  if (!held) {
    // Nobody could ever stop this session through the slot: stop it here instead of leaving the
    // thread and its pipeline running unowned.
    stop_live_session_worker(*session);
    return live_error(LiveErrorKind::StateLockFailed);
  }
  (*held)->session = session;
  // The id is returned as its decimal text, the exact form lookups compare against.
  return std::to_string(id);
}

}  // namespace orx::live_session
