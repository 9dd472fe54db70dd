// The station source: the one shared object behind every station command, the snapshot and the panes,
// with its two kinds (the hardware source and the stub). Also the command kinds and the capability.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "station/live_camera/pane_image.h"
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"
#include "station/runs/calibration_run.h"
#include "station/source/station_requests.h"
#include "station/source/station_snapshot.h"

namespace orx::station::live_camera {
class StationCamera;
}

namespace orx::station::source {

struct StationCapability {
  std::string evidence;
  bool available = false;
  bool simulated = true;
};

using StationResult = Result<StationReply, StationCommandError>;

// A stop of the run through the station's own call: what the "stop" command answers, and what the stop
// did (none: no run was going), from which everything said about the arm afterwards is taken.
struct RunStopReport {
  StationResult reply;
  std::optional<runs::RunStopped> stopped;
};

class StationSource {
 public:
  virtual ~StationSource() = default;
  virtual std::shared_ptr<live_camera::StationCamera> camera() = 0;
  virtual StationSnapshot snapshot() = 0;
  virtual StationResult command(const StationRequest& request) = 0;
  virtual Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane pane) = 0;
  virtual StationCapability capability() = 0;
  virtual Result<std::string, StationCommandError> probe_arm() = 0;
  virtual std::optional<std::filesystem::path> config_path() = 0;
  // The longest a stop of the run under way may take with the loaded configuration (a move under way,
  // the park and the wait for the run's end); zero for a source that runs nothing.
  virtual std::chrono::milliseconds run_stop_bound() { return std::chrono::milliseconds(0); }
  // The "stop" command, typed, waiting at most `run_wait` for the run's end after the park; a source
  // that runs nothing answers it as the command does.
  virtual RunStopReport stop_run(std::chrono::milliseconds run_wait) {
    (void)run_wait;
    return RunStopReport{command(StopRequest{}), std::nullopt};
  }
};

}  // namespace orx::station::source