// The board upload's owner; see board_upload.h.
#include "station/source/board_upload.h"

#include <pthread.h>

#include <utility>

namespace orx::station::source {

std::thread BoardUpload::start_named_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    pthread_setname_np(pthread_self(), "station-deploy");
    body();
  });
}

BoardUpload::BoardUpload(std::shared_ptr<UploadCommands> commands, ThreadStart start)
    : commands_(std::move(commands)), start_(start ? std::move(start) : ThreadStart(start_named_thread)) {}

BoardUpload::~BoardUpload() {
  end(kEndBound);
  std::lock_guard control(control_);
  if (thread_.joinable()) thread_.join();
}

bool BoardUpload::try_begin() {
  std::lock_guard held(mutex_);
  if (busy_) return false;
  busy_ = true;
  return true;
}

void BoardUpload::release() {
  {
    std::lock_guard held(mutex_);
    busy_ = false;
  }
  idle_.notify_all();
}

bool BoardUpload::busy() const {
  std::lock_guard held(mutex_);
  return busy_;
}

bool BoardUpload::wait_idle(std::chrono::milliseconds bound) const {
  std::unique_lock held(mutex_);
  return idle_.wait_for(held, bound, [this] { return !busy_; });
}

void BoardUpload::join_ended() {
  if (thread_.joinable()) thread_.join();
}

void BoardUpload::start(std::function<void()> body) {
  std::lock_guard control(control_);
  // The gate was free when it was taken, so an earlier thread has finished its body: this join is short.
  join_ended();
  thread_ = start_([this, body = std::move(body)] {
    try {
      body();
    } catch (...) {
      // The body records its own outcome; the gate is given back whatever happened.
    }
    release();
  });
}

BoardUpload::Ending BoardUpload::end(std::chrono::milliseconds bound) {
  std::lock_guard control(control_);
  Ending ending;
  ending.was_running = busy();
  if (!ending.was_running) {
    join_ended();
    return ending;
  }
  if (commands_) ending.ended_commands = commands_->end_commands();
  {
    std::unique_lock held(mutex_);
    ending.ended = idle_.wait_for(held, bound, [this] { return !busy_; });
  }
  if (!ending.ended) {
    // Its commands stay ended: whatever it starts from now on is killed at once.
    if (commands_) {
      ending.left = commands_->staged();
      for (auto& f : ending.left) f.problem = "the upload did not end in time";
    }
    return ending;
  }
  join_ended();
  if (commands_) {
    UploadCommands::Removal removal = commands_->remove_staging();
    ending.removed = std::move(removal.removed);
    ending.left = std::move(removal.left);
  }
  return ending;
}

}  // namespace orx::station::source
