// The tear-down's answer to a stop signal that comes while it runs (Ctrl-C pressed again while a run
// parks or an upload reaches its verdict): a console line saying that the wind-down is still going and
// what it waits for, and by when the program will have ended. The tear-down itself goes on as it would
// have: what it waits for is what the program promised to finish (the arm parked, the run's manifest
// written, the upload's verdict), each within its own bound.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orx::core {

class WindDownWatch {
 public:
  // Watches from now on; each line goes to `say` (the program writes them to standard error).
  explicit WindDownWatch(std::function<void(const std::string&)> say);
  // Stops watching.
  ~WindDownWatch();
  WindDownWatch(const WindDownWatch&) = delete;
  WindDownWatch& operator=(const WindDownWatch&) = delete;

  // What the tear-down waits for from now on, as the line names it ("the station: ...").
  void waiting_for(std::string what);
  // The tear-down's bounds end it within `bound` from now (none: the line names no time).
  void ends_within(std::optional<std::chrono::milliseconds> bound);

 private:
  void watch();

  std::function<void(const std::string&)> say_;
  std::mutex mutex_;
  std::string waiting_for_;
  std::optional<std::chrono::steady_clock::time_point> ends_by_;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace orx::core
