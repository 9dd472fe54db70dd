// The station's part of every way out of the program, the program's own tear-down and the unattended
// mode's alike: a calibration run still going (moving or computing) is stopped through the station's
// own call (its stop parks the arm and writes the run manifest) and a board upload still going gets a
// while to reach its verdict, then is ended through its owner (its ssh/scp, its thread, its staging
// folder), each within a bound, before the program stops serving and its states go. What is said about
// the arm comes from the park's outcome, never from the station log's text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/way_out.h"
#include "station/runs/calibration_run.h"
#include "board/board_upload.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

// Beyond the stop's own bound (`StationSource::run_stop_bound`: the move under way, the park, the wait
// for the run's end): room for the stop's answer, so that the process never ends before the stop has
// written the manifest.
inline constexpr std::chrono::milliseconds kStopAnswerMargin{5'000};
struct StationShutdownBounds {
  // How long the stop waits for the run's end once the arm is parked (the computation is never cut
  // short); its manifest is written either way.
  std::chrono::milliseconds run_wait = runs::kRunStopWait;
  // Cutting an upload short could leave the board between two calibrations: once the program is told to
  // stop it gets its owner's while to reach a verdict, then it is ended through its owner.
  std::chrono::milliseconds upload_verdict = board::BoardUpload::kVerdictBound;
  // An upload without a verdict is then ended: its commands, its thread, its staging folders.
  std::chrono::milliseconds upload_end = board::BoardUpload::kEndBound;
};

// The longest the stop of a run may take, its answer included, when the stop itself may take `run_stop`.
constexpr std::chrono::milliseconds answered_stop_bound(std::chrono::milliseconds run_stop) {
  return run_stop + kStopAnswerMargin;
}

// The longest the station's part of the way out may take with the default bounds when a stop of its run
// may take `run_stop`: the stop with its answer, then an upload's verdict and its end.
constexpr std::chrono::milliseconds station_wind_down_bound(std::chrono::milliseconds run_stop) {
  const StationShutdownBounds bounds;
  return answered_stop_bound(run_stop) + bounds.upload_verdict + bounds.upload_end;
}

// Stops the run of `source` through its typed stop, waiting for the run's end at most `run_wait` after
// the park: what the stop answered and what it did. A source whose stop throws answers a failed reply
// ("station_command_task_failed") with nothing stopped.
source::RunStopReport stop_station_run(source::StationSource& source,
                                       std::chrono::milliseconds run_wait = runs::kRunStopWait);

// What the exit makes of a stop: settled when no run was going or the run ended with the arm parked and
// confirmed; unsettled when the stop failed or the arm was not returned or not confirmed; still working
// when the run outlasted the stop's bound (its manifest says "cancelled").
core::ShutdownOutcome shutdown_outcome(const source::RunStopReport& stop);

// The lines (without their "[station] " or "[autorun] " prefix) that say what the stop did; `bound` is
// the stop's own, named when the run outlasted it.
std::vector<std::string> run_stop_lines(const source::RunStopReport& stop, std::chrono::milliseconds bound);

// What the wind-down found and did, for the exit code (the console lines say the details).
struct StationWindDown {
  // The stop of the run the station still held (moving or computing); none when it held none.
  std::optional<source::RunStopReport> run;
  // What the upload owner's own wind-down did with the upload going, if any.
  board::UploadWindDown upload;
};

// What the program's exit (and the unattended mode's) makes of the wind-down: settled (its own code),
// unsettled (8), or work still going (8, without the destructors, which would race it).
core::ShutdownOutcome shutdown_outcome(const StationWindDown& did);

// Winds `source` down; each line it has to say goes to `say` with `prefix` before it. `upload` is the
// owner of the board upload of every source, and the one answer to whether an upload is running: one
// still going is waited for on its own signal, then ended through it (none: no upload is waited for).
StationWindDown wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                                  const std::function<void(const std::string&)>& say,
                                  const StationShutdownBounds& bounds = {}, board::BoardUpload* upload = nullptr,
                                  const std::string& prefix = "[station] ");

}  // namespace orx::station::ipc
