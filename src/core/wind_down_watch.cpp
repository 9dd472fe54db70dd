// The tear-down's watch for further stop signals; see wind_down_watch.h.
#include "core/wind_down_watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/thread_name.h"
#include "core/stop_signals.h"

namespace orx::core {

// If eventfd fails no thread starts, so the destructor finds nothing joinable and skips the close
// because the descriptor is negative.
WindDownWatch::WindDownWatch(std::function<void(const std::string&)> say)
    : say_(std::move(say)), waiting_for_("the tear-down to begin"), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
  if (wake_fd_ < 0) return;  // no watch: a further signal stays noted, as before
  thread_ = std::thread([this] { watch(); });
}

WindDownWatch::~WindDownWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Adding one to the eventfd makes it readable, so wait_for_stop_signal_or_wake returns false,
    // watch's loop ends and the join can return.
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void WindDownWatch::waiting_for(std::string what) {
  std::lock_guard lock(mutex_);
  waiting_for_ = std::move(what);
}

void WindDownWatch::ends_within(std::optional<std::chrono::milliseconds> bound) {
  std::lock_guard lock(mutex_);
  if (bound)
    ends_by_ = std::chrono::steady_clock::now() + *bound;
  else
    ends_by_.reset();
}

void WindDownWatch::watch() {
  base::set_current_thread_name("orx-wind-down");
  // Every stop signal that arrives during the tear-down returns true and gives one console line;
  // only the wake from the destructor ends the loop.
  while (wait_for_stop_signal_or_wake(wake_fd_)) {
    std::string what;
    std::optional<std::chrono::steady_clock::time_point> ends_by;
    {
      // Copies both values under the lock so that say_ runs without holding mutex_, and
      // waiting_for or ends_within never wait on a console write.
      std::lock_guard lock(mutex_);
      what = waiting_for_;
      ends_by = ends_by_;
    }
    // Seconds from now rather than a clock time: the operator's clock and the program's may differ.
    std::string when;
    if (ends_by) {
      // Rounded up and never negative: 2.3 s left prints 3 s, a deadline already passed prints 0
      // s.
      const auto left = std::chrono::ceil<std::chrono::seconds>(
          std::max(std::chrono::steady_clock::duration::zero(), *ends_by - std::chrono::steady_clock::now()));
      when = fmt::format(", at the latest {} s from now", left.count());
    }
    say_(
        fmt::format("[shutdown] still winding down (waiting for {}): the program ends by itself once that is "
                    "done{}; SIGKILL would end it now and leave that unsettled",
                    what, when));
  }
}

}  // namespace orx::core
