// The board work's owner; see board_upload.h.
#include "board/board_upload.h"

#include <pthread.h>

#include <fmt/format.h>

#include <utility>

#include "base/exception_text.h"
#include "base/text.h"
#include "board/command_runner.h"

namespace orx::board {
namespace {

// A board address is at most a user, "@" and a 253-byte host name: room for that, whatever a caller sent.
constexpr std::size_t kTargetShown = 320;

// Converts the millisecond bound to fractional seconds before formatting, so 30000 ms reads "30s"
// and 1500 ms reads "1.5s", since format_seconds drops trailing zeros.
std::string seconds_text(std::chrono::milliseconds d) {
  return format_seconds(d.count() / 1000.0) + "s";
}

// list_backups, and any value outside the enum, falls through to the final return.
std::string_view usb_link_command(UploadTask task) {
  switch (task) {
    case UploadTask::upload:
      return "upload_calibration_package";
    case UploadTask::restore:
      return "restore_calibration";
    case UploadTask::list_backups:
      break;
  }
  return "list_calibration_backups";
}

// "ended (done): ...", in the work's own words.
std::string verdict_line(const UploadStatus& status) {
  return fmt::format("{} ended ({}): {}", describe_upload(status), verdict_word(status.verdict), status.line);
}

}  // namespace

// An empty target reads "the board". USB-link work names its command and uses "to" only for an
// upload ("on" otherwise). Station work reads as a rollback for a restore and as an upload for
// every other task, a listing included.
std::string describe_upload(const UploadStatus& status) {
  const std::string where = status.target.empty() ? std::string("the board") : status.target;
  if (status.user == UploadUser::usb_link)
    return fmt::format("the USB-link {} {} {}", usb_link_command(status.task),
                       status.task == UploadTask::upload ? "to" : "on", where);
  if (status.task == UploadTask::restore) return fmt::format("the station's deploy rollback on {}", where);
  return fmt::format("the station's deploy upload to {}", where);
}

// unknown and any out-of-range value both answer "outcome unknown".
std::string_view verdict_word(UploadVerdict verdict) {
  switch (verdict) {
    case UploadVerdict::none:
      return "none";
    case UploadVerdict::running:
      return "running";
    case UploadVerdict::done:
      return "done";
    case UploadVerdict::failed:
      return "failed";
    case UploadVerdict::unknown:
      break;
  }
  return "outcome unknown";
}

// pthread_self() inside the new thread names that thread before the body runs; "station-deploy"
// fits the Linux limit of 15 characters.
std::thread BoardUpload::start_named_thread(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    pthread_setname_np(pthread_self(), "station-deploy");
    body();
  });
}

// A null work gets a fresh FollowedWork and an empty ThreadStart falls back to start_named_thread,
// so work_ and start_ are never empty afterwards.
BoardUpload::BoardUpload(std::shared_ptr<FollowedWork> work, ThreadStart start)
    : work_(work ? std::move(work) : std::make_shared<FollowedWork>()),
      start_(start ? std::move(start) : ThreadStart(start_named_thread)) {}

// When end gives up at kEndBound it leaves the thread joinable, so this join then waits for the
// body without a bound. It must happen here because the thread's lambda captures this. control_
// keeps a start from handing over a new thread meanwhile.
BoardUpload::~BoardUpload() {
  end(kEndBound);
  std::lock_guard control(control_);
  if (thread_.joinable()) thread_.join();
}

bool BoardUpload::busy() const {
  std::lock_guard held(mutex_);
  return busy_;
}

UploadStatus BoardUpload::status() const {
  std::lock_guard held(mutex_);
  return current_;
}

UploadStatus BoardUpload::last_change() const {
  std::lock_guard held(mutex_);
  return last_change_;
}

// With number 0 it waits on whatever is current. The wait also stops when a later number appears,
// so the answer may be another work's status: callers compare its number. With none yet (number 0,
// verdict none) it returns at once.
UploadStatus BoardUpload::wait_verdict(std::uint64_t number, std::chrono::milliseconds bound) const {
  std::unique_lock held(mutex_);
  if (number == 0) number = current_.number;
  verdict_.wait_for(held, bound,
                    [&] { return current_.number != number || current_.verdict != UploadVerdict::running; });
  return current_;
}

// busy_ is the gate, tested and taken under the same lock. A fresh UploadStatus clears detail,
// code and replaced. Numbers run 1, 2, ... A listing never overwrites last_change_.
std::optional<std::uint64_t> BoardUpload::begin(UploadUser user, UploadTask task, std::string target,
                                                std::string line) {
  std::lock_guard held(mutex_);
  if (busy_) return std::nullopt;
  busy_ = true;
  UploadStatus s;
  s.number = current_.number + 1;
  s.user = user;
  s.task = task;
  s.target = base::echo_plain(target, kTargetShown);
  s.verdict = UploadVerdict::running;
  s.line = std::move(line);
  current_ = std::move(s);
  if (task != UploadTask::list_backups) last_change_ = current_;
  return current_.number;
}

void BoardUpload::record(std::uint64_t number, UploadEnding ending) {
  {
    std::lock_guard held(mutex_);
    // A stale number (not the current work) changes nothing here, but the gate is still freed
    // below.
    if (current_.number == number) {
      // Moves only, so that even a verdict recorded with no memory to spare gives the gate back.
      current_.verdict = ending.verdict == UploadVerdict::running || ending.verdict == UploadVerdict::none
                             ? UploadVerdict::unknown
                             : ending.verdict;
      current_.line = std::move(ending.line);
      current_.detail = std::move(ending.detail);
      current_.code = std::move(ending.code);
      current_.replaced = ending.replaced;
      if (!ending.target.empty()) current_.target = std::move(ending.target);
      if (current_.task != UploadTask::list_backups) {
        // Copying the strings may fail for lack of memory; then only the verdict is carried over,
        // so last_change_ never stays at running once the gate is free.
        try {
          last_change_ = current_;
        } catch (...) {
          last_change_.verdict = current_.verdict;
        }
      }
    }
    busy_ = false;
  }
  // Notified after the lock is released; this wakes both wait_verdict and end.
  verdict_.notify_all();
}

// Touched only under control_ (start, end) or in the destructor, so thread_ is never joined and
// reassigned at once.
void BoardUpload::join_ended() {
  if (thread_.joinable()) thread_.join();
}

// If start_ throws, thread_ is left empty and joined, the exception propagates and busy_ stays
// true until finish is called.
void BoardUpload::start(std::uint64_t number, std::function<UploadEnding()> body) {
  std::lock_guard control(control_);
  // The gate was free when it was taken, so an earlier thread has finished its body: this join is short.
  join_ended();
  thread_ = start_([this, number, body = std::move(body)] {
    UploadEnding ending;
    try {
      // Replaces the default ending, whose verdict is failed.
      ending = body();
    } catch (...) {
      // The body words its own failures; this is the last resort, and nothing says what reached the board.
      ending.verdict = UploadVerdict::unknown;
      // Formatting can itself throw; the empty catch leaves line empty so that record still runs
      // and the gate is given back.
      try {
        ending.line = fmt::format(
            "the work on the board stopped on an unexpected error ({}): check the board before uploading again",
            base::exception_text(std::current_exception(), "an exception that is not a standard error"));
      } catch (...) {}
    }
    // record is the thread's last use of this, so a join after its notify is short.
    record(number, std::move(ending));
  });
}

void BoardUpload::finish(std::uint64_t number, UploadEnding ending) {
  record(number, std::move(ending));
}

BoardUpload::Ending BoardUpload::end(std::chrono::milliseconds bound) {
  std::lock_guard control(control_);
  Ending ending;
  // busy() takes mutex_ on its own; control_ alone is held across this whole step.
  ending.was_running = busy();
  if (!ending.was_running) {
    join_ended();
    return ending;
  }
  // Besides killing the running groups, this marks the set ended, so a command the body starts
  // while being waited on is killed on entry.
  ending.ended_commands = work_->end_commands();
  {
    std::unique_lock held(mutex_);
    ending.ended = verdict_.wait_for(held, bound, [this] { return !busy_; });
  }
  if (!ending.ended) {
    // Its commands stay ended: whatever it starts from now on is killed at once.
    ending.left = work_->staging();
    for (auto& f : ending.left) f.problem = "the upload did not end in time";
    return ending;
  }
  join_ended();
  FollowedWork::Removal removal = work_->remove_staging();
  ending.removed = std::move(removal.removed);
  ending.left = std::move(removal.left);
  return ending;
}

// The running work is copied under the lock, so every line below names that upload even if
// current_ changes later. With 30000 ms the first line ends "waiting up to 30s for its verdict
// before exiting".
UploadWindDown BoardUpload::wind_down(std::chrono::milliseconds verdict_bound, std::chrono::milliseconds end_bound,
                                      const std::function<void(const std::string&)>& say) {
  UploadWindDown out;
  UploadStatus running;
  {
    std::lock_guard held(mutex_);
    if (!busy_) {
      out.status = current_;
      return out;
    }
    running = current_;
  }
  // Cutting an upload short could leave the board between two calibrations: it gets a while to end.
  say(fmt::format("{} is running: waiting up to {} for its verdict before exiting", describe_upload(running),
                  seconds_text(verdict_bound)));
  UploadStatus seen = wait_verdict(running.number, verdict_bound);
  if (seen.number == running.number && seen.verdict != UploadVerdict::running) {
    say(verdict_line(seen));
    // A verdict of unknown reached by itself still leaves the board open, so it maps to
    // Outcome::unknown and not settled.
    out.outcome =
        seen.verdict == UploadVerdict::unknown ? UploadWindDown::Outcome::unknown : UploadWindDown::Outcome::settled;
    out.status = std::move(seen);
    return out;
  }
  say(
      fmt::format("{} was still running at exit (\"{}\"): its outcome on the board is unknown, check the board "
                  "before uploading again",
                  describe_upload(running), seen.line));
  // Through the owner, so that none of its ssh/scp outlives the program in its own process group.
  const Ending ending = end(end_bound);
  for (const auto& line : upload_ending_lines(ending, end_bound)) say(line);
  // The thread is still alive, so the seen status, whose verdict is running, is reported as
  // unknown.
  if (!ending.ended) {
    out.outcome = UploadWindDown::Outcome::still_running;
    out.status = std::move(seen);
    out.status.verdict = UploadVerdict::unknown;
    return out;
  }
  // Work that was ended is unknown whatever it recorded. status() is read again because record has
  // now run, and its verdict line is said only if it is still the same work.
  out.outcome = UploadWindDown::Outcome::unknown;
  out.status = status();
  if (out.status.number == running.number) say(verdict_line(out.status));
  return out;
}

// Lines come in a fixed order: the ended-command count, the time-out, then removed and left
// folders. A left folder whose swap began gets no "remove it by hand". An Ending from idle work
// yields no lines.
std::vector<std::string> upload_ending_lines(const BoardUpload::Ending& ending, std::chrono::milliseconds bound) {
  std::vector<std::string> out;
  if (ending.ended_commands > 0)
    out.push_back(
        fmt::format("ended the upload's ssh/scp commands still running on this computer ({})", ending.ended_commands));
  if (!ending.ended)
    out.push_back(fmt::format("the upload did not end within {}: exiting without it", seconds_text(bound)));
  for (const auto& f : ending.removed)
    out.push_back(fmt::format("removed the upload's staging folder {} from the board ({})", f.folder, f.target));
  for (const auto& f : ending.left)
    out.push_back(f.swapped ? fmt::format("the upload's staging folder {} is left on the board ({}): {}", f.folder,
                                          f.target, f.problem)
                            : fmt::format("the upload's staging folder {} is left on the board ({}): {}; remove it "
                                          "by hand",
                                          f.folder, f.target, f.problem));
  return out;
}

}  // namespace orx::board
