// The torque gate: whether the arm may go limp after its walk to the safe pose, and the arm log's line
// ring. The confirmation line that explains the decision and the count renderings are in arm_types.h.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "station/arm/arm_types.h"

namespace orx::station {

// Builds the confirmation from the walk's target, the band and the readbacks around the walk.
ParkConfirmation build_park_confirmation(const Counts6& park, const Counts6& tolerance, std::string channel_label,
                                         std::optional<Counts6> before, std::optional<Counts6> after);

// True when the release may go ahead; with confirmation required it refuses on a failed read, an
// unrefreshed cache or any axis out of band.
bool torque_gate_allows_release(const ParkConfirmation& c, bool park_confirm_required);

// The order of the station's lines across its logs (the arm log here, the station log beside it): each
// line takes the next number, so the operator reads them merged as they happened.
uint64_t next_log_stamp();

// Newest lines first out when full; every dropped line is counted.
struct ArmLog {
  explicit ArmLog(size_t limit = 500) : limit(limit) {}
  size_t limit;
  std::deque<std::string> lines;
  std::deque<uint64_t> stamps;  // one per line, from next_log_stamp
  uint64_t dropped = 0;
};
void push_log_line(ArmLog& log, std::string line);
void push_log_lines(ArmLog& log, const std::vector<std::string>& lines);

}  // namespace orx::station