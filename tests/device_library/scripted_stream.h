// A NativeStream that plays what a test hands it: frames with chosen kinds and sync metadata, failures,
// or nothing at all (reads then honour their time-out, as a stalled camera would). The test can wait
// until the pipeline's worker has fully handled everything it was given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture_stream.h"
#include "frame.h"

namespace orx::test {

struct FrameSpec {
  std::uint32_t kind = ORX_STREAM_KIND_DEPTH;
  std::uint64_t id = 1;
  std::uint32_t flags = ORX_SYNC_FLAG_VALID;
  std::uint32_t scale = 1000000;
  std::uint32_t sync_size = sizeof(orx_sync_metadata);
  std::uint32_t version = 1;
};

// A zeroed output record with its header filled in, as callers prepare them.
template <typename Record>
Record blank_record() {
  Record record{};
  record.size = sizeof(Record);
  record.version = 1;
  return record;
}

inline FrameRef make_frame(const FrameSpec& spec, std::size_t payload = 16) {
  FrameRef frame = allocate_frame(payload);
  frame->info.size = sizeof(orx_frame_info);
  frame->info.version = 1;
  frame->info.profile = {sizeof(orx_stream_profile), 1, spec.kind, 0, 0, 0, 0, 0};
  frame->info.payload_size = payload;
  frame->sync = {spec.sync_size, spec.version, spec.id, spec.scale, spec.flags};
  if (payload) std::memset(frame->payload, 0x5A, payload);
  return frame;
}

class Script {
 public:
  void push(FrameSpec spec) { push_item({make_frame(spec), ORX_STATUS_OK}); }
  void push_status(orx_status status) { push_item({nullptr, status}); }

  // Blocks until every pushed item was read and the worker came back for the next read (so the item
  // is fully handled), or, after a failure status, until it was read.
  void wait_handled() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return items_.empty() && (ended_ || calls_ > last_handout_call_); });
  }

  std::vector<std::uint32_t> timeouts_seen() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }
  int opens() {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  void fail_open(orx_status status) {
    std::lock_guard lock(mutex_);
    open_status_ = status;
  }

 private:
  friend class ScriptedStream;
  struct Item {
    FrameRef frame;
    orx_status status;
  };
  void push_item(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> items_;
  std::vector<std::uint32_t> timeouts_;
  std::uint64_t calls_ = 0, last_handout_call_ = 0;
  bool ended_ = false;
  int opens_ = 0, closes_ = 0;
  orx_status open_status_ = ORX_STATUS_OK;
  bool open_ = false;
};

class ScriptedStream final : public NativeStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  orx_status open() override {
    std::lock_guard lock(script_->mutex_);
    ++script_->opens_;
    if (script_->open_status_ != ORX_STATUS_OK) return script_->open_status_;
    script_->open_ = true;
    return ORX_STATUS_OK;
  }
  orx_status close() override {
    std::lock_guard lock(script_->mutex_);
    ++script_->closes_;
    script_->open_ = false;
    return ORX_STATUS_OK;
  }
  orx_status read_frame(std::uint32_t timeout_ms, orx_frame** out) override {
    std::unique_lock lock(script_->mutex_);
    if (!script_->open_ || out == nullptr) return ORX_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    const std::uint64_t call = ++script_->calls_;
    script_->timeouts_.push_back(timeout_ms);
    script_->changed_.notify_all();
    if (!script_->changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                    [&] { return !script_->items_.empty(); }))
      return ORX_STATUS_TIMEOUT;
    Script::Item item = std::move(script_->items_.front());
    script_->items_.pop_front();
    script_->last_handout_call_ = call;
    if (item.status != ORX_STATUS_OK || !item.frame) script_->ended_ = true;
    script_->changed_.notify_all();
    *out = item.frame.release();
    return item.status;
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace orx::test