// The station log: the operator-facing lines of the station (run steps, refusals, uploads), the last
// hundred kept; any thread may write or read it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orx::station::source {

inline constexpr size_t kStationLogLimit = 100;

class StationLog {
 public:
  void push(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace orx::station::source
