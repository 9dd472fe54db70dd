// The station's part of the program's tear-down: a calibration run still going (moving or computing)
// is stopped (its stop parks the arm and writes the run manifest) and a board upload still going gets a
// while to reach its verdict, then is ended through its owner (its ssh/scp, its thread, its staging
// folder), each within a bound, before the program stops serving and its states go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "station/runs/calibration_run.h"
#include "station/source/board_upload.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

// Room for the stop's reply beyond the stop's own bound.
inline constexpr std::chrono::milliseconds kStopReplyMargin{5'000};

struct StationShutdownBounds {
  // The stop waits for a move under way, parks, then waits for the run's end (after which it writes the
  // run's manifest itself): the wind-down waits for all of it and the reply, so that it never exits
  // before the manifest is written. None: the source's own bound for its configuration, with the margin.
  std::optional<std::chrono::milliseconds> run_stop;
  std::chrono::milliseconds upload_verdict{30'000};
  std::chrono::milliseconds upload_poll{200};
  // An upload without a verdict is then ended: its commands, its thread, its staging folders.
  std::chrono::milliseconds upload_end = source::BoardUpload::kEndBound;
};

// What the wind-down found and did, for the program's exit code (the console lines say the details).
struct StationWindDown {
  enum class Run {
    none,              // no run was going (or it ended by itself before the stop)
    parked,            // the run was stopped, the arm parked and the run ended with its manifest
    park_unconfirmed,  // as parked, but the arm could not confirm the safe pose (the line says why)
    not_parked,        // the stop was refused or failed: the arm could not be parked (the line says why)
    not_ended,         // the run outlasted the bound: its manifest says "cancelled" or the stop never answered
  };
  enum class Upload {
    none,     // no upload was going
    ended,    // it reached its verdict within the bound
    unknown,  // no verdict within the bound: it was ended, and its outcome on the board is unknown
  };
  Run run = Run::none;
  Upload upload = Upload::none;
  // Nothing was left, or everything that was going ended cleanly.
  bool clean() const { return (run == Run::none || run == Run::parked) && upload != Upload::unknown; }
  // Station work still goes on (a run, its stop, an upload): the program must not end through its
  // destructors, which would race it.
  bool work_going() const { return run == Run::not_ended || upload == Upload::unknown; }
};

// Winds `source` down; each line it has to say goes to `say` (the program writes them to standard error).
// `upload` is the owner of the board upload of every source: one still going without a verdict is ended
// through it (none: only the source's deploy state is waited for).
StationWindDown wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                                  const std::function<void(const std::string&)>& say,
                                  const StationShutdownBounds& bounds = {}, source::BoardUpload* upload = nullptr);

}  // namespace orx::station::ipc
