// The run state's progress edits; see run_state.h.
#include "station/runs/run_state.h"

namespace orx::station::runs {

// The progress lock is held for the whole edit and released when `progress` leaves scope after
// `edit` returns, so readers never see a record part-way through one edit.
void edit_progress(RunState& run, const std::function<void(RunProgress&)>& edit) {
  auto progress = run.progress.lock();
  edit(*progress);
}

RunProgress read_progress(RunState& run) {
  // When an earlier edit failed half-way, lock_unless_poisoned yields nothing; the reader then
  // gets a default record (phase idle, counts 0) rather than a half-edited one.
  auto progress = run.progress.lock_unless_poisoned();
  return progress ? **progress : RunProgress{};
}

ProgressEditor progress_editor(RunState& run) {
  // The editor keeps a reference to `run` and must not outlive it. Only phase, usable and message
  // reach the edit, and all three are written back even when unchanged.
  return [&run](const std::function<void(RunProgressFields&)>& edit) {
    auto progress = run.progress.lock();
    RunProgressFields f{progress->phase, progress->usable, progress->message};
    edit(f);
    progress->phase = f.phase;
    progress->usable = f.usable;
    progress->message = std::move(f.message);
  };
}

}  // namespace orx::station::runs
