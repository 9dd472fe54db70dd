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
#include "live_session/live_session.h"

namespace orx::live_session {
namespace {

// Builds one line from a copy of the session's statistics plus the stream store's fetch counts and
// hands it to the sink, ended by a line feed. When the statistics cannot be read, nothing is
// written at all.
void write_trace(LiveSession& session, const std::function<void(const std::string&)>& sink) {
  auto copied = read_live_statistics(session);
  if (!copied.ok()) return;
  const LiveStatisticsRecord& c = copied.value();
  // These stay zero when the store's lock is poisoned, so the line still goes out with zeros in
  // the taken counts. Only indices 1, 2 and 3 of fetch_counts are printed, as d, l and r; index 0
  // never appears.
  uint64_t fetched[4] = {0, 0, 0, 0};
  if (auto store = session.stream_store->lock_unless_poisoned())
    for (int i = 0; i < 4; ++i) fetched[i] = (*store)->fetch_counts[i];
  // The error text is added after formatting instead of going through snprintf, so an error of any
  // length stays out of the fixed 512-byte buffer and is never cut short.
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

// Tests ORX_LIVE_TRACE on every call, before taking the lock. With no stored time the answer is
// yes. Otherwise it refuses when the clock reads earlier than the stored time or less than a
// second after it. Example: stored 10.0 s, now 10.7 s gives false; now 11.0 s gives true and
// stores 11.0 s.
bool LiveTrace::due() {
  if (!std::getenv("ORX_LIVE_TRACE")) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  const auto now = clock_();
  if (last_ && (now < *last_ || now - *last_ < std::chrono::seconds(1))) return false;
  // The time is stored only when a write is granted, so refused calls do not push the next allowed
  // moment later.
  last_ = now;
  return true;
}

void LiveTrace::write(LiveSession& session, const Sink& sink) {
  // due() stores the time before the statistics are read, so a failed read in write_trace still
  // uses up that second.
  if (due()) write_trace(session, sink);
}

void trace_live_session(LiveSession& session, const LiveTrace::Sink& sink) {
  session.trace.write(session, sink);
}

}  // namespace orx::live_session
