// The strict pipeline's insides: the FrameSet record, the matcher that pairs frames by device sync id,
// and a constructor over ready-made streams that tests and benchmarks use to drive it with scripted input.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "capture_stream.h"
#include "frame.h"
#include "orx.h"

namespace orx {

enum Role : std::size_t { kPrimaryRole = 0, kLeftRole = 1, kRightRole = 2 };
inline constexpr std::size_t kRoleCount = 3;

}  // namespace orx

struct orx_frameset {
  std::uint64_t sync_id = 0;
  std::uint32_t primary_kind = 0;
  std::array<orx::FrameRef, orx::kRoleCount> members;  // primary, left, right
};

namespace orx {

struct FrameSetRelease {
  void operator()(orx_frameset* frameset) const noexcept { orx_frameset_release(frameset); }
};
using FrameSetRef = std::unique_ptr<orx_frameset, FrameSetRelease>;

// Per-role queues of frames waiting for partners and the ids of recent FrameSets. Not locked: the
// pipeline's state lock guards it.
class FrameSetMatcher {
 public:
  enum class Verdict { accepted, rejected_metadata, rejected_repeated, rejected_duplicate };

  FrameSetMatcher(std::uint32_t queue_depth, std::uint32_t primary_kind)
      : queue_depth_(queue_depth), primary_kind_(primary_kind) {}

  // Takes the frame; a refused one is released here. A full role queue silently loses its oldest frame.
  Verdict accept(Role role, FrameRef frame);
  // The FrameSet of the oldest primary frame that has both partners, or null.
  FrameSetRef match();
  // Releases every frame still waiting and returns how many there were.
  std::uint64_t drop_waiting();
  void clear_history() { history_.clear(); }

 private:
  std::uint32_t queue_depth_;
  std::uint32_t primary_kind_;
  std::array<std::deque<FrameRef>, kRoleCount> waiting_;
  std::deque<std::uint64_t> history_;
};

using StreamSet = std::array<std::unique_ptr<NativeStream>, kRoleCount>;

}  // namespace orx

struct orx_pipeline {
  orx_pipeline(std::uint32_t primary_kind, std::uint32_t queue_depth, orx::StreamSet native_streams)
      : streams(std::move(native_streams)),
        matcher(queue_depth, primary_kind),
        queue_depth(queue_depth),
        primary_kind(primary_kind) {}

  std::mutex outer;  // start, stop and destroy, in turn
  std::mutex state;  // everything below except the streams and threads
  std::condition_variable changed;
  orx::StreamSet streams;
  std::array<std::thread, orx::kRoleCount> workers;
  orx::FrameSetMatcher matcher;
  std::deque<orx::FrameSetRef> framesets;
  std::deque<orx::FrameRef> frames;
  orx_pipeline_statistics statistics{sizeof(orx_pipeline_statistics), 1, 0, 0, 0, 0, 0, 0};
  std::uint32_t queue_depth;
  std::uint32_t primary_kind;
  orx_status stream_status = ORX_STATUS_OK;
  bool started = false;
  bool stop_requested = false;
};

namespace orx {

// A pipeline over the given streams, with the configuration already checked; null when memory runs out.
orx_pipeline* make_strict_pipeline(std::uint32_t primary_kind, std::uint32_t queue_depth, StreamSet streams) noexcept;

// How long a worker waits in one read; bounds how long a stop waits for a stalled stream.
inline constexpr std::uint32_t kWorkerReadTimeoutMs = 100;

}  // namespace orx
