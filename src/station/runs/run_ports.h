// What the calibration run thread needs of the world around it: the station (arm moves, the computation
// entry, the end of the run, its log and the board upload), the station camera's left/right pair, and
// the clock it waits on. The hardware station source implements them over its arm session, log and
// uploader, and the live camera; tests put scripted ones in their place. Every arm operation takes the
// run's claim: a run that no longer holds it cannot reach the arm.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "station/arm/arm_owner.h"
#include "station/arm/arm_types.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/runs/run_folder.h"

namespace orx::station::runs {

// A park as the arm answered it: confirmed at the safe pose, or sent there on an arm whose position
// cache cannot confirm where the joints went (`unconfirmed` says so). A park the arm gave a reason to
// doubt (no answer to a position read, a joint off its target) is no park: it fails.
struct ParkReport {
  std::optional<std::string> unconfirmed;
};

// How a run ended when it hands the arm back, as the arm log says it.
enum class RunEnd {
  calibrated,    // its computation finished with a calibration that passed
  computed,      // its computation finished without one
  not_computed,  // it ended (or was stopped) before any computation finished
};

// The station while a run holds a strong reference to it.
class RunStation {
 public:
  virtual ~RunStation() = default;
  // One joint move job under the run's claim (a manual window past its limit is ended first; speed 0
  // and any other owner are refused).
  virtual Result<JointMoveReport, StationError> move_to_pose(const ArmClaim& run, const std::string& label,
                                                             const Counts6& counts, uint16_t speed) = 0;
  // Takes the arm session lock and then the arm state: COMPUTING, or arm_busy when the run lost the arm.
  virtual Status<StationError> enter_computation(const ArmClaim& run) = 0;
  // Returns the arm to the safe pose and hands it back with the claim's end; `end` is how the run ended,
  // which the station's log then says.
  virtual Result<ParkReport, StationError> end_calibration_run(ArmClaim run, RunEnd end) = 0;
  virtual void push_station_log(std::string line) = 0;
  // The deploy command with no board address, no backup and no dry run; a refusal as one line of text.
  virtual Status<std::string> start_upload() = 0;
};

// Upgrades the run's weak reference to the station; null once the station was replaced or closed.
using StationRef = std::function<std::shared_ptr<RunStation>()>;

// The station camera as the run sees it: both eyes of one frame set.
class RunCamera {
 public:
  virtual ~RunCamera() = default;
  // Every pair comes from a frame set newer than the one the previous grab took.
  virtual Result<std::pair<EyeImage, EyeImage>, std::string> grab_pair() = 0;
  // Why the camera stopped delivering for good (the live session's capture failed, as when the camera
  // is unplugged); none while it delivers.
  virtual std::optional<std::string> capture_failure() { return std::nullopt; }
};

// Sleeps for the given time; every wait of a run goes through it in slices of at most 25 ms.
using RunSleep = std::function<void(std::chrono::nanoseconds)>;

// The longest one arm job of the run may take (a pose's move, the park) at the arm's default time-out.
inline constexpr std::chrono::milliseconds kDefaultArmJobBound{25'000};

struct RunPorts {
  StationRef station;
  std::shared_ptr<RunCamera> camera;  // null: the station has no camera link
  RunSleep sleep;                     // the real clock when empty
  // The longest one arm job may take with the station's configuration: a stop waits that long for a
  // move under way, and as long again for a park.
  std::chrono::milliseconds arm_job_bound = kDefaultArmJobBound;
};

}  // namespace orx::station::runs