// How the run-folder, manifest, computation and position-file modules change a run's progress
// record without knowing where the run keeps it: the owner applies an edit under its progress lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orx::station::runs {

// The fields of the progress record these modules read or write.
struct RunProgressFields {
  uint8_t phase = 0;  // 1 moving, 2 settling, 3 capturing, 4 computing, 5 finished, 7 failed
  uint64_t usable = 0;
  std::string message;
};

inline constexpr uint8_t kPhaseComputing = 4;
inline constexpr uint8_t kPhaseFinished = 5;
inline constexpr uint8_t kPhaseFailed = 7;

// Calls the edit once with the current fields, with the progress lock held, and stores what it left.
using ProgressEditor = std::function<void(const std::function<void(RunProgressFields&)>& edit)>;

}  // namespace orx::station::runs