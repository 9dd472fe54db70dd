// The station log's bound and order; see station_log.h.
#include "station/source/station_log.h"

#include <algorithm>

#include "station/arm/torque_gate.h"

namespace orx::station::source {

void StationLog::push(std::string line) {
  push_at(next_log_stamp(), std::move(line));
}

void StationLog::push_at(uint64_t stamp, std::string line) {
  std::lock_guard held(mutex_);
  // At the limit the lowest-stamped line is dropped before the insert, so the log never holds more
  // than kStationLogLimit lines.
  if (lines_.size() >= kStationLogLimit) lines_.pop_front();
  // upper_bound places the line after every line with an equal or smaller stamp. Lines stay in
  // stamp order and ties keep their arrival order, so an earlier stamp passed to push_at slots in
  // among older lines.
  auto at = std::upper_bound(lines_.begin(), lines_.end(), stamp,
                             [](uint64_t s, const StampedLine& l) { return s < l.stamp; });
  lines_.insert(at, StampedLine{stamp, std::move(line)});
}

std::vector<std::string> StationLog::lines() const {
  std::lock_guard held(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const auto& l : lines_) out.push_back(l.text);
  return out;
}

std::vector<StampedLine> StationLog::stamped_lines() const {
  std::lock_guard held(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace orx::station::source
