// The station log's bound; see station_log.h.
#include "station/source/station_log.h"

namespace orx::station::source {

void StationLog::push(std::string line) {
  std::lock_guard held(mutex_);
  if (lines_.size() >= kStationLogLimit) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StationLog::lines() const {
  std::lock_guard held(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace orx::station::source
