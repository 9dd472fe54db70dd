// What this computer follows of the work on the board while it runs: the process groups of the ssh and
// scp commands it starts, and the staging folders it made on the board and has not emptied yet. ssh and scp
// run in process groups of their own, which the end of this process does not reach, so the program's way
// out ends them here and says what was left on the board.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/command_runner.h"

namespace orx::board {

// A staging folder an upload made on the board (`target` is its ssh target).
struct StagingFolder {
  std::string target;
  std::string folder;
  std::string problem;   // why it is still there (left ones only)
  bool swapped = false;  // its swap into the data folder began: only that swap may empty it
};

class FollowedWork {
 public:
  // `cleanup`: the shell that removes staging folders on the way out; none: ssh through `groups()`.
  explicit FollowedWork(std::shared_ptr<const RemoteShell> cleanup = nullptr);

  // Every command of the followed work is started in these groups.
  const std::shared_ptr<CommandGroups>& groups() const { return groups_; }
  // The way out has ended the commands: waits that only repeat a command stop at once.
  bool ended() const { return groups_->ended(); }

  // The staging folder may exist on the board from now on.
  void staged(const std::string& target, const std::string& folder);
  // Its swap begins: from now on removing the folder could race the swap's moves on the board and leave a
  // mix of old and new files, so nothing here removes it any more.
  void swapping(const std::string& folder);
  // The swap ended by itself (it failed without being cut short): the folder may be removed again.
  void swap_over(const std::string& folder);
  // The folder is gone, or named to the operator for good.
  void unstaged(const std::string& folder);
  std::vector<StagingFolder> staging() const;

  // Ends every command running now, and every one started until `remove_staging`; how many were running.
  std::size_t end_commands();
  struct Removal {
    std::vector<StagingFolder> removed;
    std::vector<StagingFolder> left;
  };
  // Once no work runs: commands may start again, and the staging folders left behind are removed; a
  // folder whose swap began is left and named instead.
  Removal remove_staging();

 private:
  std::shared_ptr<CommandGroups> groups_ = std::make_shared<CommandGroups>();
  std::shared_ptr<const RemoteShell> cleanup_;
  mutable std::mutex mutex_;
  std::vector<StagingFolder> staged_;
};

// The shell command that removes a staging folder; it runs only while its connection is there.
std::string remove_staging_command(std::string_view folder);

}  // namespace orx::board
