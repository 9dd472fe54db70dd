// The run context's readers and the run-thread start; see run_context.h.
#include "station/source/run_context.h"

namespace orx::station::source {

// Copies the progress while holding progress_mutex, so a caller gets a whole snapshot and never
// one that a writer holding the same mutex is halfway through changing.
RunProgress read_run_progress(StationRunContext& run) {
  std::lock_guard held(run.progress_mutex);
  return run.progress;
}

Status<StationCommandError> spawn_station_run_thread(const StationRunSpawner& spawner,
                                                     std::shared_ptr<StationRunContext> run, RunPlan plan,
                                                     std::shared_ptr<live_camera::StationCamera> camera) {
  // An empty spawner means no run loop. The refusal returns before run, plan or camera are passed
  // on, so nothing is started or reset.
  if (!spawner)
    return fail(StationCommandError::make("station_run_unavailable",
                                          "this build has no calibration run loop: the run was not started"));
  return spawner(std::move(run), std::move(plan), std::move(camera));
}

}  // namespace orx::station::source
