// The computation stage of a calibration run: after the poses, the station enters COMPUTING while the
// run keeps the arm, the captured corners are checked against the pattern, the fisheye stereo
// calibration is solved (on failure again with one pose left out at a time), and the calibration
// package is written to "calib" in the run folder. On failure the stage writes the run manifest itself
// (its line then says when that write failed).
// Called by the run thread, in this order: mark_run_insufficient (too few pairs: the stage is not
// entered), or enter_computation, mark_capture_complete, run_computation_stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "calib/corners.h"
#include "calib/result.h"
#include "calib/solve.h"
#include "station/arm/arm_owner.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/runs/run_manifest.h"
#include "station/runs/run_progress_edit.h"

namespace orx::station::runs {

// One captured pose as the capture step hands it over.
struct CapturedPair {
  std::string label;
  std::filesystem::path left_image, right_image;
  std::vector<calib::Point2> left_corners, right_corners;  // the detector's corners, in its order
  uint32_t width = 0, height = 0;                          // decoded image size, equal for both eyes
  double min_pitch = 0;                                    // the left eye's smallest corner pitch
};

struct ComputationOutcome {
  enum class Form { failed, completed };
  Form form = Form::failed;
  std::string line;
  std::string package_dir;  // completed only
  bool passed = false;      // completed only: every quality gate passed
};

// Progress: phase 7, usable = the count, message = the loop's insufficient-pairs text.
void mark_run_insufficient(const ProgressEditor& progress, uint64_t usable, const std::string& text);

// With the arm state locked (the caller holds the station's shared-state lock around this, in that
// order): refuses with arm_busy ("enter calibration computation") unless the calibration run holds the
// arm; otherwise sets COMPUTING and logs the entry to the arm log.
Status<StationError> enter_computation(ArmOwnerState& arm);

// Progress: phase 4, usable = the count, "capture complete ({} pairs), computing calibration parameters...".
void mark_capture_complete(const ProgressEditor& progress, uint64_t usable);

// The solve with the leave-one-out retry: all poses first; when that fails and there are more than
// `min_pairs` poses, each pose left out in turn (the one OpenCV's condition check names first). The
// warnings of the successful solve (with the note of a dropped pose) are appended to `notes`; the
// poses that took part are returned in `used`.
struct SolvedPoses {
  calib::StereoFit fit;
  std::vector<calib::CalibrationPose> used;
  std::vector<std::string> notes;
};
calib::Result<SolvedPoses> solve_with_leave_one_out(const std::vector<calib::CalibrationPose>& poses, uint64_t cols,
                                                    uint64_t rows, double spacing_mm, uint32_t min_pairs);

// The whole stage; never answers a cancelled run. `plan` gives the calibration settings and, on the
// failed path, what the manifest needs; `records` are the run's pose records for that manifest.
ComputationOutcome run_computation_stage(const ProgressEditor& progress, const RunManifestPlan& plan,
                                         const std::filesystem::path& run_dir, uint64_t cols, uint64_t rows,
                                         const std::vector<CapturedPair>& pairs,
                                         const std::vector<RunPoseRecord>& records);

}  // namespace orx::station::runs