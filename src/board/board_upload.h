// The one owner of every piece of work on the camera's board, whoever asked for it (the station's deploy,
// the USB-link calibration commands): one at a time, on the thread "station-deploy" it starts and joins.
// It holds the work's state (what runs, its progress, how the last one ended) and the signal its verdict
// gives, and through FollowedWork it reaches the work's ssh/scp process groups and the staging folders it
// made on the board. Every way out of the program ends work through it; nothing detaches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board/followed_work.h"

namespace orx::board {

// Who asked for the work on the board.
enum class UploadUser { station_deploy, usb_link };
// What the work does there.
enum class UploadTask { upload, restore, list_backups };

// Where the running or the last piece of board work stands.
enum class UploadVerdict {
  none,     // nothing has run since the program started
  running,  // under way: `line` is its progress
  done,     // it did what it was asked
  failed,   // it failed and the board is as `line` says (nothing changed, or put back)
  unknown,  // it ended, but a step may still take effect on the board (or it was ended before its verdict):
            // the board's outcome is open
};

struct UploadStatus {
  std::uint64_t number = 0;  // counts each piece of work the owner started: 1, 2, ...; 0 = none yet
  UploadUser user = UploadUser::station_deploy;
  UploadTask task = UploadTask::upload;
  std::string target;  // the board it reaches, bounded for display ("root@127.0.0.1")
  UploadVerdict verdict = UploadVerdict::none;
  std::string line;  // progress while running; the verdict's own words once it ended
  // What a station deploy's reply and snapshot also show (empty for other work).
  std::string detail;
  std::string code;
  bool replaced = false;
};

// "the station's upload to root@127.0.0.1", "the USB-link restore_calibration on root@127.0.0.1", ...: who
// asked, what it does and where.
std::string describe_upload(const UploadStatus& status);
// "done", "failed", "outcome unknown", "running", "none".
std::string_view verdict_word(UploadVerdict verdict);

// What the program's (and the unattended mode's) way out did with the upload. Decides nothing about exit
// codes: the caller maps it.
struct UploadWindDown {
  enum class Outcome {
    none,           // no upload was running when the wind-down began
    settled,        // it reached a verdict of done or failed (the board is as its words say)
    unknown,        // it reached no verdict within the bound, or its verdict leaves the board's outcome open;
                    // its thread has ended and been joined: the normal tear-down may run
    still_running,  // its thread did not end within the end bound: the program must not run destructors
  };
  Outcome outcome = Outcome::none;
  UploadStatus status;  // the upload the wind-down saw (its final state)
};

// How a piece of work ended, as its body answers it.
struct UploadEnding {
  UploadVerdict verdict = UploadVerdict::failed;  // done, failed or unknown
  std::string line;
  std::string detail;
  std::string code;
  bool replaced = false;
  std::string target;  // the board it reached, when only the work found out (empty: as begun)
};

class BoardUpload {
 public:
  // Starts a thread that runs `body`; may throw, as starting a thread can.
  using ThreadStart = std::function<std::thread(std::function<void()> body)>;
  // The program's: a thread named "station-deploy".
  static std::thread start_named_thread(std::function<void()> body);

  explicit BoardUpload(std::shared_ptr<FollowedWork> work = nullptr, ThreadStart start = start_named_thread);
  // Ends (within kEndBound) and joins.
  ~BoardUpload();
  BoardUpload(const BoardUpload&) = delete;
  BoardUpload& operator=(const BoardUpload&) = delete;

  // The commands and staging folders of the work, for the work's runners.
  const std::shared_ptr<FollowedWork>& work() const { return work_; }

  // The one answer to "is an upload running" (the run start, deploy, config switch, the snapshot).
  bool busy() const;
  // The running piece of work, else the last one that ended (number 0: none yet).
  UploadStatus status() const;
  // As status(), of the work that changes the board's calibration (uploads and restores): a listing of
  // the backups does not take the place of the last upload's verdict.
  UploadStatus last_change() const;
  // Waits at most `bound` for the work numbered `number` (0: whatever runs now) to have its verdict, on
  // the owner's own signal (no polling); answers the status then (verdict `running` when the bound passed).
  UploadStatus wait_verdict(std::uint64_t number, std::chrono::milliseconds bound) const;

  // Takes the one-work gate for a new piece of work, which then runs with `line` as its progress: its
  // number, or nothing when work holds the gate. Taken before the thread starts, so that two requests
  // cannot both start.
  std::optional<std::uint64_t> begin(UploadUser user, UploadTask task, std::string target, std::string line);
  // Runs `body` on the owner's thread for the work `begin` numbered; what it answers is the work's verdict
  // (whatever it throws ends it with an unknown outcome) and the gate is given back. An earlier thread that
  // has ended is joined first. Throws what starting the thread throws; the gate then stays taken for
  // `finish`.
  void start(std::uint64_t number, std::function<UploadEnding()> body);
  // Gives back the gate of work whose thread did not start, with its verdict.
  void finish(std::uint64_t number, UploadEnding ending);

  struct Ending {
    bool was_running = false;        // work was going when `end` was called
    bool ended = true;               // false: it was still running at the bound
    std::size_t ended_commands = 0;  // its commands that were running and were ended
    std::vector<StagingFolder> removed;
    std::vector<StagingFolder> left;
  };
  // Ends the work's commands (and every one it starts until it has ended), waits at most `bound` for its
  // thread to end and joins it, then removes the staging folders it left. A folder is only named as left
  // when the work did not end in time, its swap began, or removing it failed: nothing is removed under
  // running work. Not from the work's own thread.
  Ending end(std::chrono::milliseconds bound);

  // Every way out: when work runs, says (through `say`, lines without a prefix) which upload it is and
  // that it gets `verdict_bound`; waits for its verdict on the owner's signal; then, if none came, ends it
  // within `end_bound` (its ssh/scp, its thread, its staging folders, named when left); says the upload's
  // verdict in its own words. Lines name the upload that ran (describe_upload), never another's.
  UploadWindDown wind_down(std::chrono::milliseconds verdict_bound, std::chrono::milliseconds end_bound,
                           const std::function<void(const std::string&)>& say);

  // The wait for a verdict at the program's exit, and the bound the ending of work without one gets (the
  // destructor's too).
  static constexpr std::chrono::milliseconds kVerdictBound{30'000};
  static constexpr std::chrono::milliseconds kEndBound{20'000};

 private:
  void record(std::uint64_t number, UploadEnding ending);
  void join_ended();

  std::shared_ptr<FollowedWork> work_;
  ThreadStart start_;
  mutable std::mutex mutex_;
  mutable std::condition_variable verdict_;
  bool busy_ = false;
  UploadStatus current_;      // the running work, else the last that ended
  UploadStatus last_change_;  // the running or last upload or restore
  // Held by start and end over their whole step, so that an end never races a start's thread hand-over.
  std::mutex control_;
  std::thread thread_;
};

// The lines (without a prefix) that say what ending work through its owner did.
std::vector<std::string> upload_ending_lines(const BoardUpload::Ending& ending, std::chrono::milliseconds bound);

}  // namespace orx::board
