// The calibration run thread "station-run": start checks, the run folder, every planned pose (in
// automatic mode steered onto its target first), the computation, the run manifest, and the wrap-up
// that publishes the result, returns the arm to the safe pose and may start the board upload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "station/result.h"
#include "station/runs/run_ports.h"
#include "station/source/run_context.h"

namespace orx::station::runs {

struct RunOutcome {
  enum class Form { completed, cancelled, failed };
  Form form = Form::failed;
  std::string line;         // completed and failed
  std::string package_dir;  // completed
  bool passed = false;      // completed
};

// Phase 7 and the text as the progress message; the failed outcome with the same text.
RunOutcome fail_run(source::StationRunContext& run, const std::string& text);

// "<cols>x<rows>" (also 'X', '*' or '×' between), with the run's failure text otherwise.
Result<std::pair<uint64_t, uint64_t>, std::string> parse_run_pattern(const std::string& pattern);

// The run itself, from the start checks to the manifest.
RunOutcome calibration_run_loop(const RunPorts& ports, source::StationRunContext& run, const source::RunPlan& plan);

// The thread's body: the loop and the wrap-up.
void station_run_thread_body(const source::RunPlan& plan, const RunPorts& ports, source::StationRunContext& run);

// Resets the shared state, starts "station-run" and stores its handle (an earlier run's handle is
// detached). Fails only when the thread cannot be created; the flags are then back to idle.
Status<std::string> spawn_station_run(std::shared_ptr<source::StationRunContext> run, source::RunPlan plan,
                                      RunPorts ports);

}  // namespace orx::station::runs