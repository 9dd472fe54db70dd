// The live session's trace: one "[live] ..." line of its counters, at most once a second, when
// ORX_LIVE_TRACE is set. Each session owns its trace, so the once-a-second rule and the clock it reads
// belong to that session; a test builds a trace on a clock it moves on itself.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orx::live_session {

struct LiveSession;

class LiveTrace {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(const std::string&)>;

  explicit LiveTrace(Clock clock = [] { return std::chrono::steady_clock::now(); }) : clock_(std::move(clock)) {}

  // Hands `session`'s line to `sink` when the variable is set and this trace wrote none within the last
  // second. Any thread may call it.
  void write(LiveSession& session, const Sink& sink);

 private:
  bool due();

  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mutex_
};

// The same through the session's own trace.
void trace_live_session(LiveSession& session, const LiveTrace::Sink& sink);

}  // namespace orx::live_session
