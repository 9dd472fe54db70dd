// The board work's commands and staging folders as this computer follows them; see followed_work.h.
#include "board/followed_work.h"

#include <fmt/format.h>

#include <algorithm>

namespace orx::board {
namespace {

// As long as an upload's own clean-up of its staging folder may take.
constexpr double kCleanupTimeoutS = 15.0;

constexpr const char* kSwapCutShort =
    "its swap into the data folder was cut short and may still take effect on the board; it holds the new files not "
    "swapped in yet, so the data folder may mix new and old files: finish the swap from it or restore the backup";

}  // namespace

// Quoted for the remote shell and wrapped by while_connected, so an rm held back on a slow board
// does not run once its client has given up.
std::string remove_staging_command(std::string_view folder) {
  return while_connected(fmt::format("rm -rf {}", shell_quote(folder)));
}

FollowedWork::FollowedWork(std::shared_ptr<const RemoteShell> cleanup)
    : cleanup_(cleanup ? std::move(cleanup) : std::make_shared<SshShell>(groups_)) {}

void FollowedWork::staged(const std::string& target, const std::string& folder) {
  std::lock_guard held(mutex_);
  // Not deduplicated: a folder staged twice is held twice, and the calls below act on every entry
  // with that folder.
  staged_.push_back({target, folder, {}, false});
}

void FollowedWork::swapping(const std::string& folder) {
  std::lock_guard held(mutex_);
  for (auto& f : staged_)
    if (f.folder == folder) f.swapped = true;
}

void FollowedWork::swap_over(const std::string& folder) {
  std::lock_guard held(mutex_);
  for (auto& f : staged_)
    if (f.folder == folder) f.swapped = false;
}

void FollowedWork::unstaged(const std::string& folder) {
  std::lock_guard held(mutex_);
  std::erase_if(staged_, [&](const StagingFolder& s) { return s.folder == folder; });
}

std::vector<StagingFolder> FollowedWork::staging() const {
  std::lock_guard held(mutex_);
  return staged_;
}

std::size_t FollowedWork::end_commands() {
  return groups_->end_all();
}

FollowedWork::Removal FollowedWork::remove_staging() {
  Removal removal;
  // While the groups are ended, each new command is killed at its start, which would kill the
  // clean-up commands below too.
  groups_->reopen();
  // Iterates a copy, so unstaged() may change staged_ meanwhile.
  for (auto& f : staging()) {
    if (f.swapped) {
      // Named once: the operator has it from here on.
      unstaged(f.folder);
      f.problem = kSwapCutShort;
      removal.left.push_back(std::move(f));
      continue;
    }
    const CommandOutput out = cleanup_->run(f.target, remove_staging_command(f.folder), false, kCleanupTimeoutS);
    // A failed or timed-out removal keeps the folder in staged_, so a later call tries it again.
    if (out.status == 0) {
      unstaged(f.folder);
      removal.removed.push_back(std::move(f));
    } else {
      f.problem = fmt::format("removing it failed: {}", returned_text(out));
      removal.left.push_back(std::move(f));
    }
  }
  return removal;
}

}  // namespace orx::board
