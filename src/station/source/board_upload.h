// The board upload as one owner, as CalibrationRun is for the run: one upload or rollback at a time
// across every source built from the same services (a configuration switch makes a new source, but the
// board is still the same board). It starts and joins the thread "station-deploy" and, through the
// deployment's `UploadCommands`, reaches the upload's ssh/scp process groups and the staging folders it
// made on the board. `end` ends the commands, waits for the thread within a bound, joins it and then
// removes the staging folders (or names them); nothing detaches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orx::station::source {

// A staging folder an upload made on the board (`target` is its ssh target).
struct UploadStagingFolder {
  std::string target;
  std::string folder;
  std::string problem;  // why it is still there (left ones only)
};

// What the deployment does for the owner's end: the upload's commands on this computer and the staging
// folders it left on the board. Built by the deployment; without one an upload has nothing outside this
// process to end.
class UploadCommands {
 public:
  virtual ~UploadCommands() = default;
  // Ends every command of the uploads running now, and every one started from now on until
  // `remove_staging`; answers how many were running.
  virtual std::size_t end_commands() = 0;
  // Once no upload runs: commands may start again, and the staging folders left behind are removed.
  struct Removal {
    std::vector<UploadStagingFolder> removed;
    std::vector<UploadStagingFolder> left;
  };
  virtual Removal remove_staging() = 0;
  // The staging folders still on the board while an upload runs.
  virtual std::vector<UploadStagingFolder> staged() = 0;
};

class BoardUpload {
 public:
  // Starts a thread that runs `body`; may throw, as starting a thread can.
  using ThreadStart = std::function<std::thread(std::function<void()> body)>;
  // The program's: a thread named "station-deploy".
  static std::thread start_named_thread(std::function<void()> body);

  explicit BoardUpload(std::shared_ptr<UploadCommands> commands = nullptr, ThreadStart start = start_named_thread);
  // Ends (within kEndBound) and joins.
  ~BoardUpload();
  BoardUpload(const BoardUpload&) = delete;
  BoardUpload& operator=(const BoardUpload&) = delete;

  // The one-upload gate: false when an upload holds it. Taken before the thread starts, so that two
  // requests cannot both start; `release` gives back a gate whose thread did not start.
  bool try_begin();
  void release();
  bool busy() const;
  // Waits at most `bound` for the gate to be free (an upload's body has returned, its verdict set);
  // true when it is.
  bool wait_idle(std::chrono::milliseconds bound) const;

  // Runs `body` on the upload's thread with the gate taken by `try_begin`, which the thread gives back
  // when `body` returns (whatever it throws ends there too). An earlier thread that has ended is joined
  // first. Throws what starting the thread throws; the gate then stays taken for the caller to release.
  void start(std::function<void()> body);

  struct Ending {
    bool was_running = false;        // an upload was going when `end` was called
    bool ended = true;               // false: it was still running at the bound
    std::size_t ended_commands = 0;  // its commands that were running and were ended
    std::vector<UploadStagingFolder> removed;
    std::vector<UploadStagingFolder> left;
  };
  // Ends the upload's commands (and every one it starts until it has ended), waits at most `bound` for
  // its thread to end and joins it, then removes the staging folders it left. A folder is only named as
  // left when the upload did not end in time or removing it failed: nothing is removed under a running
  // upload. Not from the upload's own thread.
  Ending end(std::chrono::milliseconds bound);

  // The bound the destructor ends with: the way out's bound for ending an upload (kept equal to it where
  // the way out uses both).
  static constexpr std::chrono::milliseconds kEndBound{20'000};

 private:
  void join_ended();

  std::shared_ptr<UploadCommands> commands_;
  ThreadStart start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool busy_ = false;
  // Held by start and end over their whole step, so that an end never races a start's thread hand-over.
  std::mutex control_;
  std::thread thread_;
};

}  // namespace orx::station::source
