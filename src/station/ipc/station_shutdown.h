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
#include <string>
#include <vector>

#include "base/wind_down_bounds.h"
#include "core/command_table.h"
#include "station/runs/calibration_run.h"
#include "board/board_upload.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

struct StationShutdownBounds {
  // How long the stop waits for the run's end once the arm is parked (the computation is never cut
  // short); its manifest is written either way.
  std::chrono::milliseconds run_wait = runs::kRunStopWait;
  std::chrono::milliseconds upload_verdict = base::kUploadVerdictBound;
  // An upload without a verdict is then ended: its commands, its thread, its staging folders.
  std::chrono::milliseconds upload_end = base::kUploadEndBound;
};

// What the stop of a run did, as both ways out read it.
struct RunStopOutcome {
  enum class Answer {
    none,     // no run was going (or it ended by itself before the stop)
    stopped,  // the stop ran: `arm` says where it left the arm, `ended` whether the run ended
    refused,  // the stop did not run at all: `text` says why
  };
  Answer answer = Answer::none;
  std::string text;        // stopped with an answer: the stop's note; refused: "[code] error"
  bool answered = false;   // stopped: the stop answered ok (its note says what it did in words)
  bool ended = true;       // the run ended within the stop's bound (else it still computes or is stuck)
  bool arm_stuck = false;  // the run's move did not end: nobody parked
  runs::ArmEnding arm;     // where the arm was left
  std::string failure;     // stopped without an answer: the stop's error, "[code] error"
};

// Stops the run of `source` through its typed stop, waiting for the run's end at most `run_wait` after
// the park. A source whose stop throws answers refused.
RunStopOutcome stop_station_run(source::StationSource& source, std::chrono::milliseconds run_wait = runs::kRunStopWait);

// The lines (without their "[station] " or "[autorun] " prefix) that say what the stop did; `bound` is
// the stop's own, named when the run outlasted it.
std::vector<std::string> run_stop_lines(const RunStopOutcome& stopped, std::chrono::milliseconds bound);

// What the wind-down found and did, for the exit code (the console lines say the details).
struct StationWindDown {
  enum class Run {
    none,              // no run was going (or it ended by itself before the stop)
    parked,            // the run was stopped, the arm parked and the run ended with its manifest
    park_unconfirmed,  // as parked, but the arm did not confirm the safe pose (the line says why)
    not_parked,        // the stop failed or was refused: the arm was not returned (the line says why)
    not_ended,         // the run outlasted the stop's bound: its manifest says "cancelled"
  };
  enum class Upload {
    none,           // no upload was going
    ended,          // it reached its verdict (done or failed) within the bound
    unknown,        // its outcome on the board is unknown (no verdict within the bound, or one that leaves it
                    // open); its thread has ended and been joined
    still_running,  // it was ended, but its thread did not end within the bound
  };
  Run run = Run::none;
  Upload upload = Upload::none;
  // Nothing was left, or everything that was going ended cleanly.
  bool clean() const {
    return (run == Run::none || run == Run::parked) && (upload == Upload::none || upload == Upload::ended);
  }
  // Station work still goes on (a run, an upload): the program must not end through its destructors,
  // which would race it.
  bool work_going() const { return run == Run::not_ended || upload == Upload::still_running; }
};

// The report of a stop, for the exit code.
StationWindDown::Run run_wind_down(const RunStopOutcome& stopped);

// What the program's exit makes of the wind-down: settled (0), unsettled (8), or work still going (8,
// without the destructors).
core::ShutdownOutcome shutdown_outcome(const StationWindDown& did);

// Winds `source` down; each line it has to say goes to `say` with `prefix` before it. `upload` is the
// owner of the board upload of every source, and the one answer to whether an upload is running: one
// still going is waited for on its own signal, then ended through it (none: no upload is waited for).
StationWindDown wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                                  const std::function<void(const std::string&)>& say,
                                  const StationShutdownBounds& bounds = {}, board::BoardUpload* upload = nullptr,
                                  const std::string& prefix = "[station] ");

}  // namespace orx::station::ipc
