// The "[live] ..." trace line of a session's counters; see live_trace.h.
#include "live_session/live_trace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "live_session/live_commands.h"

namespace orx::live_session {
namespace {

std::mutex last_mutex;
std::function<std::chrono::steady_clock::time_point()> test_clock;  // guarded by last_mutex

// Set in the environment, and the last line at least a second ago.
bool trace_due() {
  if (!std::getenv("ORX_LIVE_TRACE")) return false;
  static std::optional<std::chrono::steady_clock::time_point> last;
  std::lock_guard<std::mutex> hold(last_mutex);
  const auto now = test_clock ? test_clock() : std::chrono::steady_clock::now();
  if (last && (now < *last || now - *last < std::chrono::seconds(1))) return false;
  last = now;
  return true;
}

void write_trace(LiveSession& session, const std::function<void(const std::string&)>& sink) {
  auto copied = read_live_statistics(session);
  if (!copied.ok()) return;
  const LiveStatisticsRecord& c = copied.value();
  uint64_t fetched[4] = {0, 0, 0, 0};
  if (auto store = session.stream_store->lock_unless_poisoned())
    for (int i = 0; i < 4; ++i) fetched[i] = (*store)->fetch_counts[i];
  const std::string error = c.own.worker_error ? "Some(" + base::debug_quoted(*c.own.worker_error) + ")" : "None";
  char line[512];
  std::snprintf(line, sizeof line,
                "[live] sets %llu | frames %llu | pairs %llu | unpaired %llu | repeated %llu | held %llu | "
                "overwritten %llu | replaced %llu | polls %llu | overflow %llu | taken d%llu l%llu r%llu | error ",
                (unsigned long long)c.pipeline.emitted_frame_sets, (unsigned long long)c.counters.stream_frames,
                (unsigned long long)c.counters.stream_pairs, (unsigned long long)c.counters.stream_unpaired,
                (unsigned long long)c.counters.stream_repeated, (unsigned long long)c.counters.stream_gate_held,
                (unsigned long long)c.counters.stream_gate_overwritten, (unsigned long long)c.counters.stream_replaced,
                (unsigned long long)c.counters.stream_polls, (unsigned long long)c.pipeline.dropped_overflow,
                (unsigned long long)fetched[1], (unsigned long long)fetched[2], (unsigned long long)fetched[3]);
  sink(std::string(line) + error + "\n");
}

}  // namespace

void trace_live_session(LiveSessionSlot& slot, std::string_view session_id,
                        const std::function<void(const std::string&)>& sink) {
  if (!trace_due()) return;
  auto found = live_session_for_id(slot, session_id);
  if (!found.ok()) return;
  write_trace(*found.value(), sink);
}

void trace_live_session(LiveSession& session, const std::function<void(const std::string&)>& sink) {
  if (trace_due()) write_trace(session, sink);
}

namespace testing {

void set_trace_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard<std::mutex> hold(last_mutex);
  test_clock = std::move(clock);
}

}  // namespace testing

}  // namespace orx::live_session
