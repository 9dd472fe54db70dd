// The live session's trace: one "[live] ..." line of its counters, at most once a second, when
// ORX_LIVE_TRACE is set.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "live_session/live_session.h"

namespace orx::live_session {

// `sink` receives the line.
void trace_live_session(LiveSessionSlot& slot, std::string_view session_id,
                        const std::function<void(const std::string&)>& sink);
// The same for a session the caller has looked up and holds.
void trace_live_session(LiveSession& session, const std::function<void(const std::string&)>& sink);

namespace testing {
// Test seam: the clock the once-a-second rule reads, so a test can let a second pass without waiting
// for it; null puts the steady clock back.
void set_trace_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace orx::live_session