// The strict pipeline: three workers each read one stream, and only frames with valid, fresh device
// sync metadata are matched by id into FrameSets. Every frame that does not end in a FrameSet is counted
// in exactly one statistic (or, pushed out of a matching queue, released uncounted), and every queue is
// bounded by the queue depth, so memory stays flat when nobody waits.
#include "strict_pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "context.h"
#include "flat_interface.h"

namespace orx {
namespace {

// The primary role takes either primary kind here; the worker separately refuses a primary frame
// of the other kind before the matcher sees it.
bool role_accepts(Role role, std::uint32_t kind) {
  switch (role) {
    case kPrimaryRole:
      return kind == ORX_STREAM_KIND_DEPTH || kind == ORX_STREAM_KIND_PSEUDO_COLOR;
    case kLeftRole:
      return kind == ORX_STREAM_KIND_LEFT_IR;
    case kRightRole:
      return kind == ORX_STREAM_KIND_RIGHT_IR;
  }
  return false;
}

// The stream kind that create must find for each role, used both for automatic selection and to
// check an explicit index.
std::uint32_t role_kind(Role role, std::uint32_t primary_kind) {
  if (role == kPrimaryRole) return primary_kind;
  return role == kLeftRole ? std::uint32_t(ORX_STREAM_KIND_LEFT_IR) : std::uint32_t(ORX_STREAM_KIND_RIGHT_IR);
}

// Each name fits the 15-character limit that pthread_setname_np has on Linux.
constexpr const char* kWorkerNames[kRoleCount] = {"orx-sp-primary", "orx-sp-left", "orx-sp-right"};

}  // namespace

// The order of the checks decides which statistic counts a refusal: a repeated frame of the wrong
// kind counts as metadata, and a repeated frame with an old id counts as repeated.
FrameSetMatcher::Verdict FrameSetMatcher::accept(Role role, FrameRef frame) {
  if (!role_accepts(role, frame_stream_kind(*frame)) || !has_valid_sync(*frame)) return Verdict::rejected_metadata;
  if (frame->sync.flags & ORX_SYNC_FLAG_REPEATED) return Verdict::rejected_repeated;
  const std::uint64_t id = frame->sync.sync_id;
  // history_ holds the ids of recent FrameSets, so a late frame whose set was already emitted is
  // refused instead of waiting until it is evicted.
  if (std::find(history_.begin(), history_.end(), id) != history_.end()) return Verdict::rejected_duplicate;
  auto& queue = waiting_[role];
  if (std::any_of(queue.begin(), queue.end(), [id](const FrameRef& f) { return f->sync.sync_id == id; }))
    return Verdict::rejected_duplicate;
  queue.push_back(std::move(frame));
  // With queue_depth 4, a fifth unmatched frame in one role evicts the oldest; the new frame stays
  // at the back.
  if (queue.size() > queue_depth_) queue.pop_front();  // partners never came; not a counted loss
  return Verdict::accepted;
}

// Primaries are tried oldest first, and partners are searched by id anywhere in their queues, so
// the three streams may arrive in any order.
FrameSetRef FrameSetMatcher::match() {
  auto find_id = [](std::deque<FrameRef>& queue, std::uint64_t id) {
    return std::find_if(queue.begin(), queue.end(), [id](const FrameRef& f) { return f->sync.sync_id == id; });
  };
  auto& primaries = waiting_[kPrimaryRole];
  for (auto primary = primaries.begin(); primary != primaries.end(); ++primary) {
    const std::uint64_t id = (*primary)->sync.sync_id;
    auto left = find_id(waiting_[kLeftRole], id);
    if (left == waiting_[kLeftRole].end()) continue;
    auto right = find_id(waiting_[kRightRole], id);
    if (right == waiting_[kRightRole].end()) continue;

    FrameSetRef frameset(new (std::nothrow) orx_frameset());
    if (!frameset) return nullptr;  // the frames stay queued for a later try
    frameset->sync_id = id;
    frameset->primary_kind = primary_kind_;
    // Each iterator belongs to a different deque, so moving the frames out first and then erasing
    // keeps every iterator valid.
    frameset->members = {std::move(*primary), std::move(*left), std::move(*right)};
    primaries.erase(primary);
    waiting_[kLeftRole].erase(left);
    waiting_[kRightRole].erase(right);
    // The id history is bounded by queue_depth, like the queues.
    history_.push_back(id);
    if (history_.size() > queue_depth_) history_.pop_front();
    return frameset;
  }
  return nullptr;
}

// Used by stop; the count it returns goes into dropped_incomplete.
std::uint64_t FrameSetMatcher::drop_waiting() {
  std::uint64_t dropped = 0;
  for (auto& queue : waiting_) {
    dropped += queue.size();
    queue.clear();
  }
  return dropped;
}

// Any exception from construction becomes null. The streams, a by-value parameter, are then
// destroyed on the way out.
orx_pipeline* make_strict_pipeline(std::uint32_t primary_kind, std::uint32_t queue_depth, StreamSet streams) noexcept {
  try {
    return new orx_pipeline(primary_kind, queue_depth, std::move(streams));
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Counts the verdict; true when the frame now waits in its matching queue.
bool accept_stream_frame(orx_pipeline& p, Role role, FrameRef frame) {
  // Refused frames are released inside accept; only the statistic is counted here.
  switch (p.matcher.accept(role, std::move(frame))) {
    case FrameSetMatcher::Verdict::accepted:
      return true;
    case FrameSetMatcher::Verdict::rejected_metadata:
      ++p.statistics.rejected_metadata;
      break;
    case FrameSetMatcher::Verdict::rejected_repeated:
      ++p.statistics.rejected_repeated;
      break;
    case FrameSetMatcher::Verdict::rejected_duplicate:
      ++p.statistics.rejected_duplicate;
      break;
  }
  return false;
}

// Every FrameSet the matcher returns is counted as emitted here, before it can be dropped for
// overflow.
FrameSetRef match_frameset(orx_pipeline& p) {
  FrameSetRef frameset = p.matcher.match();
  if (frameset) ++p.statistics.emitted;
  return frameset;
}

// State lock held. Queues the accepted frame for frame waiters and any FrameSets it completes.
void publish(orx_pipeline& p, orx_frame* accepted) {
  const std::uint32_t kind = frame_stream_kind(*accepted);
  auto same_kind = [kind](const FrameRef& f) { return frame_stream_kind(*f) == kind; };
  // The bound is per stream kind. With queue_depth 2 and two depth frames waiting, a third evicts
  // the oldest depth frame and counts one overflow, while frames of other kinds stay.
  while (std::size_t(std::count_if(p.frames.begin(), p.frames.end(), same_kind)) >= p.queue_depth) {
    p.frames.erase(std::find_if(p.frames.begin(), p.frames.end(), same_kind));
    ++p.statistics.dropped_overflow;
  }
  // The frame now sits both in the matcher queue and in the frame queue for wait_frame callers.
  p.frames.push_back(share_frame(accepted));
  p.changed.notify_all();

  // Drains every FrameSet that is now complete.
  while (FrameSetRef frameset = match_frameset(p)) {
    // A full FrameSet queue loses its oldest set.
    if (p.framesets.size() >= p.queue_depth) {
      p.framesets.pop_front();
      ++p.statistics.dropped_overflow;
    }
    p.framesets.push_back(std::move(frameset));
    p.changed.notify_all();
  }
}

// A stream that failed ends its worker and puts the pipeline into the failed state; the status reaches
// the caller through the next wait once the queues are drained.
void fail_pipeline(orx_pipeline& p, orx_status status) {
  // Only the first failure or stop is recorded; once stop_requested is set, later statuses are
  // ignored.
  std::lock_guard lock(p.state);
  if (p.stop_requested) return;
  p.stop_requested = true;
  p.stream_status = status;
  p.changed.notify_all();
}

void strict_pipeline_worker(orx_pipeline& p, Role role) noexcept {
  pthread_setname_np(pthread_self(), kWorkerNames[role]);
  NativeStream& stream = *p.streams[role];
  try {
    for (;;) {
      {
        std::lock_guard lock(p.state);
        // Checked before every read, so a stop waits at most about one read timeout for each
        // worker.
        if (p.stop_requested) return;
      }
      orx_frame* raw = nullptr;
      const orx_status status = stream.read_frame(kWorkerReadTimeoutMs, &raw);
      // Wrapped at once so that the frame is released on every path.
      FrameRef frame(raw);
      if (status == ORX_STATUS_TIMEOUT) continue;
      if (status != ORX_STATUS_OK || !frame) {
        // A read that reports OK but gives no frame is treated as a protocol error.
        fail_pipeline(p, status != ORX_STATUS_OK ? status : orx_status(ORX_STATUS_PROTOCOL_ERROR));
        return;
      }
      std::lock_guard lock(p.state);
      // A stop came during the read: the frame is dropped uncounted, and the top of the loop
      // returns.
      if (p.stop_requested) continue;
      // A primary frame of the other primary kind is counted as a metadata refusal.
      if (role == kPrimaryRole && frame_stream_kind(*frame) != p.primary_kind) {
        ++p.statistics.rejected_metadata;
        continue;
      }
      // The raw pointer stays valid after the move: publish runs under the same lock, and the new
      // frame sits at the back of its queue, where an overflow pop cannot reach it while
      // queue_depth is at least 1.
      orx_frame* accepted = frame.get();
      if (!accept_stream_frame(p, role, std::move(frame))) continue;
      publish(p, accepted);
    }
  } catch (...) {
    // Out of memory in a queue: the worker counts as failed rather than taking the process down.
    fail_pipeline(p, ORX_STATUS_INTERNAL_ERROR);
  }
}

// Streams close in reverse order: right, left, then primary.
void close_streams(orx_pipeline& p) {
  for (std::size_t i = kRoleCount; i-- > 0;) p.streams[i]->close();
}

void join_workers(orx_pipeline& p) {
  for (auto& worker : p.workers)
    if (worker.joinable()) worker.join();
}

// The outer lock orders start, stop and destroy. Starting a pipeline that is already running and
// healthy returns OK without doing anything.
orx_status start(orx_pipeline& p) {
  std::lock_guard outer(p.outer);
  {
    std::lock_guard lock(p.state);
    if (p.started) {
      // A failed pipeline must not look healthy: its workers are gone and nothing will arrive.
      if (p.stop_requested && p.stream_status != ORX_STATUS_OK)
        return fail(p.stream_status, "strict pipeline has failed; stop it before starting it again");
      return ORX_STATUS_OK;
    }
    // Cleared so that a pipeline can be started again after a stop.
    p.stop_requested = false;
    p.stream_status = ORX_STATUS_OK;
  }
  std::size_t opened = 0;
  try {
    for (; opened < kRoleCount; ++opened) {
      const orx_status status = p.streams[opened]->open();
      if (status != ORX_STATUS_OK) {
        while (opened-- > 0) p.streams[opened]->close();
        return status;
      }
    }
  } catch (...) {
    // An enumeration error escapes open() to the boundary; the streams opened before it must not stay open.
    while (opened-- > 0) p.streams[opened]->close();
    throw;
  }
  {
    std::lock_guard lock(p.state);
    // Set before any worker exists, and cleared again below if a thread fails to start.
    p.started = true;
  }
  try {
    for (std::size_t i = 0; i < kRoleCount; ++i)
      p.workers[i] = std::thread(strict_pipeline_worker, std::ref(p), Role(i));
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(p.state);
      p.stop_requested = true;
      p.changed.notify_all();
    }
    join_workers(p);
    close_streams(p);
    {
      std::lock_guard lock(p.state);
      p.started = false;
    }
    return fail(ORX_STATUS_INTERNAL_ERROR, e.what());
  }
  return ORX_STATUS_OK;
}

void stop(orx_pipeline& p) {
  std::lock_guard outer(p.outer);
  {
    std::lock_guard lock(p.state);
    p.stop_requested = true;
    p.changed.notify_all();
  }
  join_workers(p);
  // Streams close only after the joins, so no worker is still reading from them.
  close_streams(p);
  // Released outside the lock: the last reference of a frame may free half a megabyte.
  std::deque<FrameRef> frames;
  std::deque<FrameSetRef> framesets;
  {
    std::lock_guard lock(p.state);
    // Frames still waiting for partners count as incomplete; frames already in the frame queue are
    // released uncounted.
    p.statistics.dropped_incomplete += p.matcher.drop_waiting();
    // The history is cleared so that ids from before the stop do not refuse frames after a
    // restart.
    p.matcher.clear_history();
    frames.swap(p.frames);
    framesets.swap(p.framesets);
    p.started = false;
  }
}

// The deadline is taken before the lock. A queued item is returned even after a failure or stop,
// so callers drain the queue before they see the error; a timeout of 0 checks the queue once.
template <typename Item>
orx_status wait_for(orx_pipeline& p, std::deque<Item>& queue, std::uint32_t timeout_ms, Item& out,
                    const char* failed_text, const char* timeout_text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock lock(p.state);
  // stop clears started, so waits after a stop return BUSY.
  if (!p.started) return fail(ORX_STATUS_BUSY, "strict pipeline is not started");
  p.changed.wait_until(lock, deadline, [&] { return p.stop_requested || !queue.empty(); });
  if (!queue.empty()) {
    out = std::move(queue.front());
    queue.pop_front();
    return ORX_STATUS_OK;
  }
  // A stream failure is reported ahead of a plain stop, because both set stop_requested.
  if (p.stream_status != ORX_STATUS_OK) return fail(p.stream_status, failed_text);
  if (p.stop_requested) return fail(ORX_STATUS_BUSY, "strict pipeline was stopped while waiting");
  return fail(ORX_STATUS_TIMEOUT, timeout_text);
}

// queue_depth must lie between 1 and 64.
bool valid_config(const orx_pipeline_config* config) {
  return check_record(config) &&
         (config->primary_kind == ORX_STREAM_KIND_DEPTH || config->primary_kind == ORX_STREAM_KIND_PSEUDO_COLOR) &&
         config->queue_depth >= 1 && config->queue_depth <= 64;
}

orx_status create(orx_context* context, std::size_t device_index, std::size_t primary_index, std::size_t left_index,
                  std::size_t right_index, const orx_pipeline_config* config, orx_pipeline** out) {
  if (out == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "output pipeline is null");
  *out = nullptr;
  if (context == nullptr || !valid_config(config))
    return fail(ORX_STATUS_INVALID_ARGUMENT, "invalid strict pipeline configuration");

  // The device record is copied under the context lock, so later changes to the enumeration do not
  // affect the streams built from it.
  DeviceRecord record;
  {
    std::lock_guard lock(context->state->mutex);
    if (device_index >= context->state->devices.size())
      return fail(ORX_STATUS_NOT_FOUND, "pipeline device index is outside the current enumeration");
    record = context->state->devices[device_index];
  }

  const std::size_t indices[kRoleCount] = {primary_index, left_index, right_index};
  StreamSet streams;
  for (std::size_t r = 0; r < kRoleCount; ++r) {
    const std::uint32_t kind = role_kind(Role(r), config->primary_kind);
    const StreamEntry* entry = nullptr;
    // AUTO takes the first stream of the role's kind in the device record.
    if (indices[r] == ORX_PROFILE_INDEX_AUTO) {
      for (const auto& candidate : record.streams)
        if (candidate.profile.stream_kind == kind) {
          entry = &candidate;
          break;
        }
      if (entry == nullptr) return fail(ORX_STATUS_NOT_FOUND, "required strict pipeline stream is unavailable");
    } else {
      if (indices[r] >= record.streams.size())
        return fail(ORX_STATUS_NOT_FOUND, "selected pipeline profile index is outside the current device");
      entry = &record.streams[indices[r]];
      if (entry->profile.stream_kind != kind)
        return fail(ORX_STATUS_INVALID_ARGUMENT, "selected pipeline profile does not match its strict role");
    }
    // On failure, streams already created for earlier roles are released when streams goes out of
    // scope.
    const orx_status status = create_native_stream(*entry, streams[r]);
    if (status != ORX_STATUS_OK) return status;
  }
  orx_pipeline* pipeline = make_strict_pipeline(config->primary_kind, config->queue_depth, std::move(streams));
  if (pipeline == nullptr) return fail(ORX_STATUS_INTERNAL_ERROR, "failed to allocate strict pipeline");
  *out = pipeline;
  return ORX_STATUS_OK;
}

constexpr const char* kCreateText = "failed to create strict pipeline";

template <typename Body>
orx_status boundary(const char* fixed_text, Body&& body) noexcept {
  return guarded_call(std::forward<Body>(body), fixed_text);
}

}  // namespace
}  // namespace orx

using namespace orx;

extern "C" {

// Every create variant runs through boundary, so an exception becomes a status with the fixed
// create text.
ORX_API orx_status orx_pipeline_create_with_profiles(orx_context* context, size_t device_index,
                                                     size_t primary_profile_index, size_t left_profile_index,
                                                     size_t right_profile_index, const orx_pipeline_config* config,
                                                     orx_pipeline** out) {
  return boundary(kCreateText, [&] {
    return create(context, device_index, primary_profile_index, left_profile_index, right_profile_index, config, out);
  });
}

ORX_API orx_status orx_pipeline_create(orx_context* context, size_t device_index, const orx_pipeline_config* config,
                                       orx_pipeline** out) {
  return boundary(kCreateText, [&] {
    return create(context, device_index, ORX_PROFILE_INDEX_AUTO, ORX_PROFILE_INDEX_AUTO, ORX_PROFILE_INDEX_AUTO, config,
                  out);
  });
}

ORX_API orx_status orx_pipeline_create_with_primary(orx_context* context, size_t device_index,
                                                    size_t primary_profile_index, const orx_pipeline_config* config,
                                                    orx_pipeline** out) {
  return boundary(kCreateText, [&] {
    return create(context, device_index, primary_profile_index, ORX_PROFILE_INDEX_AUTO, ORX_PROFILE_INDEX_AUTO, config,
                  out);
  });
}

// A null pipeline is refused before boundary, with a specific message.
ORX_API orx_status orx_pipeline_start(orx_pipeline* pipeline) {
  if (pipeline == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "pipeline is null");
  return boundary("failed to start strict pipeline", [&] { return start(*pipeline); });
}

ORX_API orx_status orx_pipeline_wait_frameset(orx_pipeline* pipeline, uint32_t timeout_ms, orx_frameset** out) {
  if (pipeline == nullptr || out == nullptr)
    return fail(ORX_STATUS_INVALID_ARGUMENT, "pipeline or output FrameSet is null");
  *out = nullptr;
  return boundary("failed while waiting for strict FrameSet", [&] {
    FrameSetRef frameset;
    // On any failure the FrameSet stays null, so the caller's output stays null as well.
    const orx_status status = wait_for(*pipeline, pipeline->framesets, timeout_ms, frameset,
                                       "native stream failed while waiting for a strict FrameSet",
                                       "timed out waiting for a complete device-synchronized FrameSet");
    *out = frameset.release();
    return status;
  });
}

ORX_API orx_status orx_pipeline_wait_frame(orx_pipeline* pipeline, uint32_t timeout_ms, orx_frame** out) {
  if (pipeline == nullptr || out == nullptr)
    return fail(ORX_STATUS_INVALID_ARGUMENT, "pipeline or output frame is null");
  *out = nullptr;
  return boundary("failed while waiting for a stream frame", [&] {
    FrameRef frame;
    const orx_status status =
        wait_for(*pipeline, pipeline->frames, timeout_ms, frame, "native stream failed while waiting for a frame",
                 "timed out waiting for a stream frame");
    *out = frame.release();
    return status;
  });
}

// The statistics are copied under the lock and written out after it is released.
ORX_API orx_status orx_pipeline_get_statistics(orx_pipeline* pipeline, orx_pipeline_statistics* out) {
  constexpr const char* kInvalid = "pipeline statistics output is invalid";
  if (pipeline == nullptr || !check_record(out)) return fail(ORX_STATUS_INVALID_ARGUMENT, kInvalid);
  return boundary("failed to read pipeline statistics", [&] {
    orx_pipeline_statistics copy;
    {
      std::lock_guard lock(pipeline->state);
      copy = pipeline->statistics;
    }
    copy_out(out, copy);
    return orx_status(ORX_STATUS_OK);
  });
}

ORX_API void orx_pipeline_stop(orx_pipeline* pipeline) {
  if (pipeline == nullptr) return;
  stop(*pipeline);
}

// stop joins the workers and closes the streams first; the streams are then destroyed in reverse
// role order.
ORX_API void orx_pipeline_destroy(orx_pipeline* pipeline) {
  if (pipeline == nullptr) return;
  stop(*pipeline);
  // Streams go in the order right, left, primary; the rest with the object.
  for (std::size_t i = kRoleCount; i-- > 0;) pipeline->streams[i].reset();
  delete pipeline;
}

// The infrared kinds are matched before primary_kind, and the caller gets its own handle while the
// set keeps its member.
ORX_API orx_status orx_frameset_get_frame(const orx_frameset* frameset, uint32_t stream_kind, orx_frame** out) {
  if (frameset == nullptr || out == nullptr)
    return fail(ORX_STATUS_INVALID_ARGUMENT, "FrameSet or output frame is null");
  *out = nullptr;
  std::size_t role;
  if (stream_kind == ORX_STREAM_KIND_LEFT_IR) {
    role = kLeftRole;
  } else if (stream_kind == ORX_STREAM_KIND_RIGHT_IR) {
    role = kRightRole;
  } else if (stream_kind == frameset->primary_kind) {
    role = kPrimaryRole;
  } else {
    return fail(ORX_STATUS_NOT_FOUND, "requested stream is not a member of this FrameSet");
  }
  orx_frame* member = frameset->members[role].get();
  if (member == nullptr) return fail(ORX_STATUS_NOT_FOUND, "requested FrameSet member is unavailable");
  *out = share_frame(member).release();
  return ORX_STATUS_OK;
}

ORX_API uint64_t orx_frameset_get_sync_id(const orx_frameset* frameset) {
  return frameset != nullptr ? frameset->sync_id : 0;
}

// delete on null does nothing, so releasing a null set is accepted.
ORX_API void orx_frameset_release(orx_frameset* frameset) {
  delete frameset;
}

}  // extern "C"
