// The station's subscription to the live session's frame sets; see live_session_frame_reader.h.
#include "station/live_camera/live_session_frame_reader.h"

#include <fmt/format.h>

#include <cstdio>

#include "live_session/live_commands.h"
#include "live_session/live_frames.h"
#include "live_session/live_session.h"
#include "station/errors/errors.h"

namespace orx::station::live_camera {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kNotRunning =
    "corvel's strict frame-set session is not running: open the live view once on the \"Devices\" page(station "
    "frames read the same source and never open the camera themselves)";

std::string wait_text(milliseconds wait) {
  return format_short_duration(wait);
}

}  // namespace

// Reads the slot under its lock, and exactly one of session_id and not_running comes back filled.
// A poisoned lock also sets poisoned, so reason() stays silent while describe() still shows the
// lock text.
LiveSessionFrameReader::Current LiveSessionFrameReader::current_session() {
  Current c;
  auto held = slot_->state.lock_unless_poisoned();
  if (!held) {
    c.poisoned = true;
    c.not_running = fmt::format("cannot read the corvel session state: {}",
                                live_session::live_error(live_session::LiveErrorKind::StateLockFailed).text());
    return c;
  }
  if (!(*held)->session) {
    c.not_running = kNotRunning;
    return c;
  }
  c.session_id = std::to_string((*held)->session->id());
  return c;
}

// Gives none both when the state lock is poisoned and when no session is there; otherwise it gives
// whatever the session reports.
std::optional<std::string> LiveSessionFrameReader::device_serial() {
  auto held = slot_->state.lock_unless_poisoned();
  if (!held || !(*held)->session) return std::nullopt;
  return (*held)->session->device_serial();
}

// Only the newest set is kept, so a set that is replaced before a reader wakes is never seen.
// Notifying after the lock is released lets the woken waiters take the mutex at once.
void NewestFrameSet::on_frame_set(const live_session::SharedFrameSet& frame_set) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    newest_ = frame_set;
  }
  arrived_.notify_all();
}

// Every waiter wakes because the wait predicate also returns on any failure, and from then on each
// later wait returns at once.
void NewestFrameSet::on_capture_failed(const std::string& failure) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    failure_ = failure;
  }
  arrived_.notify_all();
}

std::optional<std::string> NewestFrameSet::failure() {
  std::lock_guard<std::mutex> held(mutex_);
  return failure_;
}

// With no previous set, any set ends the wait; with previous 7, only a set whose id is not 7 does.
// On timeout or failure the newest set is returned as it stands, which may still be set 7 or null,
// so callers repeat the check.
live_session::SharedFrameSet NewestFrameSet::wait_other_than(std::optional<uint64_t> previous,
                                                             Clock::time_point until) {
  std::unique_lock<std::mutex> held(mutex_);
  arrived_.wait_until(held, until,
                      [&] { return failure_ || (newest_ && !(previous && newest_->frame_set_id == *previous)); });
  return newest_;
}

// Serialized by subscription_mutex_, so concurrent readers share one sink per session. The weak
// pointer's lock() gives null once the old session is gone, which also counts as a change and
// subscribes anew.
std::shared_ptr<NewestFrameSet> LiveSessionFrameReader::sink_for(
    const std::shared_ptr<live_session::LiveSession>& session) {
  std::lock_guard<std::mutex> held(subscription_mutex_);
  if (sink_ && subscribed_session_.lock() == session) return sink_;
  subscription_.unsubscribe();
  sink_ = std::make_shared<NewestFrameSet>();
  // Seeded: the set published before the subscription is one a reader asking now may take.
  subscription_ = session->subscribe(sink_, live_session::Seed::Latest);
  subscribed_session_ = session;
  return sink_;
}

Result<live_session::SharedFrameSet, std::string> LiveSessionFrameReader::wait_for_frame_set(
    const std::string& session_id, Clock::time_point deadline, milliseconds wait,
    const std::optional<uint64_t>& previous) {
  // Frames wake the wait; the slices only look again whether the session is still there.
  constexpr milliseconds kSessionCheck(50);
  // Each pass looks the session up by id again. A session no longer found under this id therefore
  // ends the wait with the lookup's error within one 50 ms slice, and a 500 ms wait takes about
  // ten passes.
  for (;;) {
    auto found = live_session::live_session_for_id(*slot_, session_id);
    if (!found) return fail(fmt::format("cannot read the strict frame-set session: {}", found.error().text()));
    auto sink = sink_for(found.value());
    auto set = sink->wait_other_than(previous, std::min(deadline, Clock::now() + kSessionCheck));
    // wait_other_than hands back the newest set even on timeout, so the test against previous is
    // repeated here.
    if (set && !(previous && set->frame_set_id == *previous)) return set;
    // No set will come any more: say why at once instead of waiting out the time.
    if (auto failure = sink->failure(); failure && previous)
      return fail(fmt::format("the live session's capture has stopped: {}", *failure));
    // Without a previous set, a recorded failure is not reported early, and the loop runs to the
    // deadline when the sink holds no set. "Stuck" is named only when a set was there but was
    // still previous: with previous 12 and set 12, the text adds "(frame set stuck at 12)".
    if (Clock::now() >= deadline) {
      const bool stuck = set && previous;
      return fail(
          fmt::format("waited {} and still no new whole frame set{} (the session is running but produced no frames)",
                      wait_text(wait), stuck ? fmt::format(" (frame set stuck at {})", *previous) : ""));
    }
  }
}

// No previous set is passed, so the sink's newest set qualifies even if an earlier call already
// returned it.
Result<ChannelFrame, std::string> LiveSessionFrameReader::frame(Pane pane, milliseconds wait) {
  auto current = current_session();
  if (!current.session_id) return fail(*current.not_running);
  auto set = wait_for_frame_set(*current.session_id, Clock::now() + wait, wait, std::nullopt);
  if (!set) return fail(set.error());
  return take_pane_from_frame_set(**set, pane);
}

Result<std::pair<ChannelFrame, ChannelFrame>, std::string> LiveSessionFrameReader::pair(milliseconds wait) {
  return pair_after(wait, std::nullopt);
}

Result<std::pair<ChannelFrame, ChannelFrame>, std::string> LiveSessionFrameReader::pair_newer_than(
    milliseconds wait, const std::optional<FrameSetMark>& after) {
  return pair_after(wait, after);
}

// Reads worker_error from the session's statistics rather than the sink's failure text. Any step
// that cannot be read gives none: no session, a failed lookup, no statistics or a poisoned lock.
std::optional<std::string> LiveSessionFrameReader::capture_failure() {
  auto current = current_session();
  if (!current.session_id) return std::nullopt;
  auto found = live_session::live_session_for_id(*slot_, *current.session_id);
  if (!found) return std::nullopt;
  const auto& session = found.value();
  if (!session->statistics) return std::nullopt;
  auto stats = session->statistics->lock_unless_poisoned();
  if (!stats) return std::nullopt;
  return (*stats)->worker_error;
}

Result<std::pair<ChannelFrame, ChannelFrame>, std::string> LiveSessionFrameReader::pair_after(
    milliseconds wait, const std::optional<FrameSetMark>& after) {
  auto current = current_session();
  if (!current.session_id) return fail(*current.not_running);
  const auto deadline = Clock::now() + wait;
  // The set taken last time, when it came from this same session: only a set after it will do.
  std::optional<uint64_t> newer_than;
  // A mark from another session says nothing about this one, so newer_than stays empty and any set
  // is accepted.
  if (after && after->session_id == *current.session_id) newer_than = after->frame_set_id;
  std::optional<uint64_t> last_set;
  // Holds the last disagreeing timestamps. Once it is set, both the deadline text and the set the
  // next wait must skip change.
  std::optional<std::pair<uint64_t, uint64_t>> mismatch;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (mismatch)
        return fail(
            fmt::format("waited {} and never got a left/right pair sharing one PTS (last seen: left {} µs, right "
                        "{} µs) --the device feeds one pre-GDC pair to both eyes, so different timestamps mean "
                        "different instants",
                        wait_text(wait), mismatch->first, mismatch->second));
      return fail(fmt::format("waited {} and still no whole frame set (the session is running but produced no frames)",
                              wait_text(wait)));
    }
    const auto left_time = std::chrono::duration_cast<milliseconds>(deadline - now);
    // After a mismatch, the next wait skips the rejected set instead of the caller's mark. For
    // example, after mark 40 and a mismatched set 41, it waits for any set other than 41.
    // left_time only feeds the error text.
    auto set = wait_for_frame_set(*current.session_id, deadline, left_time, mismatch ? last_set : newer_than);
    if (!set) {
      // The frame-set wait ran out of the pair's time: report it in the pair's own words, except for a
      // set stuck at the one taken before, which its own text names.
      if (Clock::now() >= deadline && !(newer_than && !mismatch)) continue;
      // Errors before the deadline, such as a session that is no longer found or a stopped
      // capture, are returned as they are.
      return fail(set.error());
    }
    auto left = take_pane_from_frame_set(**set, Pane::left);
    if (!left) return fail(left.error());
    auto right = take_pane_from_frame_set(**set, Pane::right);
    if (!right) return fail(right.error());
    // A set whose eyes carry different timestamps is dropped, and the loop waits for another set
    // until the deadline.
    if (left->device_timestamp_us != right->device_timestamp_us) {
      std::fprintf(stderr,
                   "[station] dropping a frame set whose left/right timestamps disagree (left %llu µs vs right %llu "
                   "µs); waiting for the next pair\n",
                   static_cast<unsigned long long>(left->device_timestamp_us),
                   static_cast<unsigned long long>(right->device_timestamp_us));
      last_set = (*set)->frame_set_id;
      mismatch = std::pair(left->device_timestamp_us, right->device_timestamp_us);
      continue;
    }
    // Zero on both sides means the device gave no timestamps; such a pair passed the equality test
    // and is accepted on the frame set alone.
    if (left->device_timestamp_us != 0) {
      std::fprintf(stderr, "[station] left/right pair: shared PTS %llu µs (sequence left %u / right %u)\n",
                   static_cast<unsigned long long>(left->device_timestamp_us), left->native_sequence,
                   right->native_sequence);
    } else {
      std::fprintf(stderr,
                   "[station] left/right pair: the device gave no timestamps for either eye (0/0), so sync cannot be "
                   "verified --accepting on same-frame-set grounds only; sequence left %u / right %u\n",
                   left->native_sequence, right->native_sequence);
    }
    // take_pane_from_frame_set leaves session_id empty. Stamping it here lets the station camera
    // build the FrameSetMark for the next pair_newer_than.
    left->session_id = *current.session_id;
    right->session_id = *current.session_id;
    return std::pair<ChannelFrame, ChannelFrame>(std::move(*left), std::move(*right));
  }
}

bool LiveSessionFrameReader::running() {
  return current_session().session_id.has_value();
}

// Gives none while running and also when the lock is poisoned, so not running does not always come
// with a reason.
std::optional<std::string> LiveSessionFrameReader::reason() {
  auto current = current_session();
  if (current.session_id || current.poisoned) return std::nullopt;
  return current.not_running;
}

std::string LiveSessionFrameReader::describe() {
  auto current = current_session();
  if (!current.session_id) return *current.not_running;
  return fmt::format(
      "live session {} (stream {} depth, {} left infrared, {} right infrared); the station only reads "
      "its frames",
      *current.session_id, live_session::kStreamDepth, live_session::kStreamLeftIr, live_session::kStreamRightIr);
}

}  // namespace orx::station::live_camera
