// What every board transport of the station shares on this computer: the process groups of the ssh and
// scp commands it starts, the uploads running, and the staging folders they made on the board and have not
// removed yet. ssh and scp run in process groups of their own, which the end of this process does not
// reach, so the program's way out ends them here and says what was left on the board.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board/command_runner.h"

namespace orx::station::deploy {

using board::CommandGroups;
using board::RemoteShell;

class BoardUploads {
 public:
  // `cleanup`: the shell that removes staging folders on the way out; none: ssh through `groups()`.
  explicit BoardUploads(std::shared_ptr<const RemoteShell> cleanup = nullptr);

  const std::shared_ptr<CommandGroups>& groups() const { return groups_; }

  // Held by an upload or a rollback while it runs; with no owner it follows nothing.
  class Running {
   public:
    explicit Running(BoardUploads* owner);
    Running(Running&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Running& operator=(Running&&) = delete;
    ~Running();

   private:
    BoardUploads* owner_;
  };

  // A staging folder an upload made on the board (`target` is the ssh target), and the same folder gone.
  void staged(const std::string& target, const std::string& folder);
  void unstaged(const std::string& folder);

  struct StagingFolder {
    std::string target;
    std::string folder;
    std::string problem;  // why it is still there (left ones only)
  };
  struct Ending {
    bool ended = true;               // false: an upload was still running at the bound
    std::size_t ended_commands = 0;  // commands that were running and were ended
    std::vector<StagingFolder> removed;
    std::vector<StagingFolder> left;
  };
  // Ends every command running (and every one started later, until the uploads have ended), waits at
  // most `bound` for the uploads to end, then removes the staging folders they left. A folder is only
  // named as left when the uploads did not end in time: nothing may be removed under a running upload.
  Ending end_all(std::chrono::milliseconds bound);

  // The steps of end_all for an owner that waits for its upload itself: end the commands (and every one
  // started until remove_staging); once no upload runs, let commands start again and remove the staging
  // folders left; the folders still staged meanwhile.
  std::size_t end_commands();
  struct Removal {
    std::vector<StagingFolder> removed;
    std::vector<StagingFolder> left;
  };
  Removal remove_staging();
  std::vector<StagingFolder> staged() const;

 private:
  std::shared_ptr<CommandGroups> groups_ = std::make_shared<CommandGroups>();
  std::shared_ptr<const RemoteShell> cleanup_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<StagingFolder> staged_;
};

}  // namespace orx::station::deploy
