// The state a calibration run shares with the hardware station source: flags, progress, the last
// result and the run thread. The run thread itself belongs to the calibration-run module; the source
// starts it through the spawner its services carry.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/config/config.h"
#include "station/errors/result.h"
#include "station/config/run_plan.h"
#include "station/errors/station_command_error.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

class RealStationSource;

struct RunProgress {
  std::string label, movement, pose, message, run_dir;
  uint64_t index = 0, total = 0, captured = 0;
  uint64_t usable = 0;  // captured pairs handed to the computation
  uint64_t failed = 0;  // poses that failed so far
  std::vector<std::string> captured_list;
  std::map<std::string, std::string> statuses;  // pose label -> "Moving", "Captured (AxB)", "Failed: ..."
  int phase = 0;  // 0 idle; 1 moving, 2 settling, 3 capturing, 4 computing, 5 finished, 7 failed
};

struct RunResult {
  std::string line;
  std::string run_dir;
  std::string package_dir;
  uint64_t total = 0, captured = 0, usable = 0;
  uint64_t finished_unix_s = 0;
  bool ok = false;
  bool cancelled = false;  // the operator's stop ended the run (a stop during the computation does not)
  // The camera the run calibrated, taken when it started: its package belongs on that camera's board only.
  std::string camera_serial;
};

struct StationRunContext {
  std::filesystem::path output_root;
  std::atomic<bool> cancel{false};
  std::atomic<bool> running{false};
  std::atomic<bool> wrap_up_claimed{false};
  std::mutex progress_mutex;
  RunProgress progress;
  std::mutex result_mutex;
  std::optional<RunResult> last_result;
  std::mutex source_mutex;
  std::weak_ptr<RealStationSource> source;
  std::mutex thread_mutex;
  std::optional<std::thread> thread;
  // Held by a start from its running check until its thread is spawned (or it refused), so that two
  // starts never both pass the check and the second never joins the run the first one spawned.
  std::mutex start_mutex;

  // The last run's handle is never joined (a new run detaches the one before). Dropping it joinable would
  // end the process in std::terminate when the station goes away, at exit after any run.
  ~StationRunContext() {
    if (thread && thread->joinable()) thread->detach();
  }
};

RunProgress read_run_progress(StationRunContext& run);

using orx::station::RunPlan;
using orx::station::RunPlanEntry;

// Starts the thread "station-run" (clearing the cancel flag and the wrap-up claim, resetting the
// progress and raising the running flag). Made by the calibration-run module.
using StationRunSpawner = std::function<Status<StationCommandError>(std::shared_ptr<StationRunContext>, RunPlan,
                                                                    std::shared_ptr<live_camera::StationCamera>)>;
// Without a spawner: an error saying that this build has no run loop.
Status<StationCommandError> spawn_station_run_thread(const StationRunSpawner& spawner,
                                                     std::shared_ptr<StationRunContext> run, RunPlan plan,
                                                     std::shared_ptr<live_camera::StationCamera> camera);

}  // namespace orx::station::source