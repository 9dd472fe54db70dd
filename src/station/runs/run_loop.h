// The calibration run "station-run" runs: start checks, the run folder, every planned pose (in
// automatic mode steered onto its target first), the computation, the run manifest, and the wrap-up
// that publishes the result, returns the arm to the safe pose and may start the board upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/errors/result.h"
#include "station/runs/run_manifest.h"
#include "station/runs/run_ports.h"
#include "station/config/run_plan.h"
#include "station/runs/run_state.h"

namespace orx::station::runs {

struct RunOutcome {
  enum class Form { completed, cancelled, failed };
  Form form = Form::failed;
  std::string line;         // completed and failed
  std::string package_dir;  // completed
  bool passed = false;      // completed
  bool computed = false;    // the computation ran to its end (completed, or failed in the computation)
  // cancelled: why the run's own "cancelled" manifest could not be written (the other forms say it in
  // their line).
  std::optional<std::string> manifest_failure;
};

// An outcome of the form with the line, the rest as a run that made nothing.
inline RunOutcome ended_as(RunOutcome::Form form, std::string line = {}) {
  RunOutcome outcome;
  outcome.form = form;
  outcome.line = std::move(line);
  return outcome;
}

// Phase 7 and the text as the progress message; the failed outcome with the same text.
RunOutcome fail_run(RunState& run, const std::string& text);

// "<cols>x<rows>" (also 'X', '*' or '×' between), with the run's failure text otherwise.
Result<std::pair<uint64_t, uint64_t>, std::string> parse_run_pattern(const std::string& pattern);

// What a run has made so far: its folder and the records of the poses it reached. Whichever way a run
// ends once the folder exists, its manifest is written from this (an unexpected error included).
struct RunTrail {
  std::optional<std::filesystem::path> run_dir;
  std::vector<RunPoseRecord> records;
  bool manifest_written = false;  // the ending has been recorded (or its write was tried)
};

// The run itself, from the start checks to the manifest. A failure after the folder was made writes
// the manifest with status "failed" and the failure's line.
RunOutcome calibration_run_loop(const RunPorts& ports, RunState& run, const RunPlan& plan, RunTrail& trail);
RunOutcome calibration_run_loop(const RunPorts& ports, RunState& run, const RunPlan& plan);

// The failed outcome of a run that threw: "the calibration run stopped on an unexpected error: {what}"
// as its line and progress message, and the "failed" manifest when the folder exists. Never throws.
RunOutcome fail_run_on_exception(RunState& run, const RunPlan& plan, RunTrail& trail, const std::string& what) noexcept;

// The thread's body: the loop and the wrap-up. Nothing thrown inside leaves it: an exception fails the
// run with its text, and the arm is still returned to the safe pose and the run's end marked.
void station_run_thread_body(const RunPlan& plan, const RunPorts& ports, RunState& run);

}  // namespace orx::station::runs
