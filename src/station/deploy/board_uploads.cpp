// The uploads' shared state on this computer and the way out that ends them; see board_uploads.h.
#include "station/deploy/board_uploads.h"

#include <fmt/format.h>

#include <algorithm>

#include "station/deploy/upload_plan.h"

namespace orx::station::deploy {
namespace {

// As long as an upload's own clean-up of its staging folder may take.
constexpr double kCleanupTimeoutS = 15.0;

}  // namespace

// groups_ is declared before cleanup_, so its default initializer has already run when the
// fallback SshShell is built on it. That shell's commands therefore share the groups that
// end_commands ends.
BoardUploads::BoardUploads(std::shared_ptr<const RemoteShell> cleanup)
    : cleanup_(cleanup ? std::move(cleanup) : std::make_shared<board::SshShell>(groups_)) {}

// The count raised here is what end_all waits to see fall to zero.
BoardUploads::Running::Running(BoardUploads* owner) : owner_(owner) {
  if (!owner_) return;
  std::lock_guard held(owner_->mutex_);
  ++owner_->running_;
}

// A moved-from Running has a null owner, so only the last holder decrements. The notify comes
// after the lock is released and wakes end_all's wait to recheck running_ == 0.
BoardUploads::Running::~Running() {
  if (!owner_) return;
  {
    std::lock_guard held(owner_->mutex_);
    --owner_->running_;
  }
  owner_->idle_.notify_all();
}

void BoardUploads::staged(const std::string& target, const std::string& folder) {
  std::lock_guard held(mutex_);
  staged_.push_back({target, folder, {}});
}

void BoardUploads::unstaged(const std::string& folder) {
  std::lock_guard held(mutex_);
  std::erase_if(staged_, [&](const StagingFolder& s) { return s.folder == folder; });
}

BoardUploads::Ending BoardUploads::end_all(std::chrono::milliseconds bound) {
  Ending ending;
  // Commands are ended before the wait, so a running upload fails quickly instead of running out
  // the bound.
  ending.ended_commands = end_commands();
  {
    std::unique_lock held(mutex_);
    ending.ended = idle_.wait_for(held, bound, [this] { return running_ == 0; });
  }
  if (!ending.ended) {
    // After a timeout nothing is removed, because an upload may still be writing. Every staged
    // folder is returned as left, each with the same reason.
    ending.left = staged();
    for (auto& f : ending.left) f.problem = "the upload did not end in time";
    return ending;
  }
  Removal removal = remove_staging();
  ending.removed = std::move(removal.removed);
  ending.left = std::move(removal.left);
  return ending;
}

std::size_t BoardUploads::end_commands() {
  return groups_->end_all();
}

std::vector<BoardUploads::StagingFolder> BoardUploads::staged() const {
  std::lock_guard held(mutex_);
  return staged_;
}

BoardUploads::Removal BoardUploads::remove_staging() {
  Removal removal;
  // Commands must be allowed to start again here, or the cleanup ssh would itself be ended.
  groups_->reopen();
  // The loop walks the copy that staged() returns, so unstaged() erasing from staged_ does not
  // disturb it. Only exit status 0 counts as removed.
  for (auto& f : staged()) {
    DeployPaths paths;
    paths.staging_dir = f.folder;
    const board::CommandOutput out = cleanup_->run(f.target, cleanup_staging_command(paths), false, kCleanupTimeoutS);
    if (out.status == 0) {
      unstaged(f.folder);
      removal.removed.push_back(std::move(f));
    } else {
      f.problem = fmt::format("removing it failed: {}", board::returned_text(out));
      removal.left.push_back(std::move(f));
    }
  }
  return removal;
}

}  // namespace orx::station::deploy
