// How the run-folder, manifest, computation and position-file modules change a run's progress
// record without knowing where the run keeps it: the owner applies an edit under its progress lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orx::station::runs {

// Where a run stands. Idle before the first run; finished and failed are the two endings.
enum class RunPhase : uint8_t { idle, moving, settling, capturing, computing, finished, failed };

// The fields of the progress record these modules read or write.
struct RunProgressFields {
  RunPhase phase = RunPhase::idle;
  uint64_t usable = 0;
  std::string message;
};

// Calls the edit once with the current fields, with the progress lock held, and stores what it left.
using ProgressEditor = std::function<void(const std::function<void(RunProgressFields&)>& edit)>;

}  // namespace orx::station::runs
