// A station clock that records the waits it is asked for instead of sleeping, so tests of the
// timing rules stay fast.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "station/arm/arm_instructions.h"

namespace orx::station::test {

class RecordingClock : public StationClock {
 public:
  void sleep(std::chrono::milliseconds d) override {
    std::lock_guard l(mu_);
    sleeps_.push_back(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace orx::station::test