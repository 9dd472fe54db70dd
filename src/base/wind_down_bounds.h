// How long each part of the program's way out may take, for the program's own tear-down and for the
// unattended mode's alike: both end the same run, the same upload and the same live session, and an
// operator told "it ends within N s" must get the same N from either.
#pragma once

#include <chrono>

namespace orx::base {

// Beyond the station's own bound for a stop (the move under way, the park, the wait for the run's end):
// room for the stop's answer, so that the process never ends before the stop has written the manifest.
inline constexpr std::chrono::milliseconds kStopAnswerMargin{5'000};
// Cutting an upload short could leave the board between two calibrations: it gets this long to reach
// its verdict once the program is told to stop.
inline constexpr std::chrono::milliseconds kUploadVerdictBound{30'000};
// An upload without a verdict is then ended through its owner: its commands, its thread, its staging.
inline constexpr std::chrono::milliseconds kUploadEndBound{20'000};
// Reading the station's state once more after a stop, for the line that says where things were left.
inline constexpr std::chrono::milliseconds kStopSnapshotBound{5'000};
// A recording left running is finished under its final name, then the live session is stopped.
inline constexpr std::chrono::milliseconds kRecordingFinishBound{10'000};
inline constexpr std::chrono::milliseconds kSessionEndBound{10'000};

// The longest the station's part of the way out may take when a stop of its run may take `run_stop`:
// the stop with its answer, then an upload's verdict and its end.
constexpr std::chrono::milliseconds station_wind_down_bound(std::chrono::milliseconds run_stop) {
  return run_stop + kStopAnswerMargin + kUploadVerdictBound + kUploadEndBound;
}

}  // namespace orx::base
