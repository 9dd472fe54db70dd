// The station log: the operator-facing lines of the station (run steps, refusals, uploads), the last
// hundred kept; any thread may write or read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace orx::station::source {

inline constexpr size_t kStationLogLimit = 100;

struct StampedLine {
  uint64_t stamp = 0;  // next_log_stamp's order, shared with the arm log
  std::string text;
};

class StationLog {
 public:
  void push(std::string line);
  // A line for something that happened when `stamp` was taken (before the push): it takes its place in
  // the order, among the lines pushed meanwhile.
  void push_at(uint64_t stamp, std::string line);
  std::vector<std::string> lines() const;
  std::vector<StampedLine> stamped_lines() const;

 private:
  mutable std::mutex mutex_;
  std::deque<StampedLine> lines_;
};

}  // namespace orx::station::source
