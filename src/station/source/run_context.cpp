// The run context's readers and the run-thread seam; see run_context.h.
#include "station/source/run_context.h"

namespace orx::station::source {
namespace {

std::mutex spawner_mutex;
StationRunSpawner& spawner() {
  static StationRunSpawner installed;
  return installed;
}

}  // namespace

RunProgress read_run_progress(StationRunContext& run) {
  std::lock_guard held(run.progress_mutex);
  return run.progress;
}

void set_station_run_spawner(StationRunSpawner s) {
  std::lock_guard held(spawner_mutex);
  spawner() = std::move(s);
}

Status<StationCommandError> spawn_station_run_thread(std::shared_ptr<StationRunContext> run, RunPlan plan,
                                                     std::shared_ptr<live_camera::StationCamera> camera) {
  StationRunSpawner s;
  {
    std::lock_guard held(spawner_mutex);
    s = spawner();
  }
  if (!s)
    return fail(StationCommandError::make("station_run_unavailable",
                                          "this build has no calibration run loop: the run was not started"));
  return s(std::move(run), std::move(plan), std::move(camera));
}

}  // namespace orx::station::source