// The computation stage: shape checks, the solve with its leave-one-out retry, and the package.
#include "station/runs/run_computation.h"

#include <fmt/format.h>

#include "calib/package.h"
#include "station/arm/torque_gate.h"

namespace orx::station::runs {

namespace {

// Failure text used when any pair's corner count in either eye is not cols × rows.
constexpr const char* kShapeCheck =
    "the stereo corner count of every pose pair must match the chessboard pattern (the shape self-check failed "
    "before solving)";

// The poses are moved into the solver input and come back out as the list the fit used. Solver
// notes are collected even when the fit fails, but are then lost with it.
calib::Result<SolvedPoses> solve_all(std::vector<calib::CalibrationPose> poses, uint64_t cols, uint64_t rows,
                                     double spacing_mm) {
  calib::StereoSolveInput in{std::move(poses), cols, rows, spacing_mm};
  std::vector<std::string> notes;
  auto fit = calib::solve_stereo_fisheye(in, notes);
  if (!fit) return fit.error();
  return SolvedPoses{std::move(*fit), std::move(in.poses), std::move(notes)};
}

}  // namespace

// Marks the run as failed with the number of usable pairs it reached and the given text.
void mark_run_insufficient(const ProgressEditor& progress, uint64_t usable, const std::string& text) {
  progress([&](RunProgressFields& f) {
    f.phase = RunPhase::failed;
    f.usable = usable;
    f.message = text;
  });
}

// The arm stays owned by the calibration through the computation; only its state changes, as the
// message says.
Status<StationError> enter_computation(ArmOwnerState& arm) {
  return arm.enter_computation(
      "enter calibration computation",
      "Calibration run: pose capture finished, entering the computation stage (the arm is still owned by this "
      "calibration; it is handed back after the computation and the return to the safe pose)");
}

void mark_capture_complete(const ProgressEditor& progress, uint64_t usable) {
  progress([&](RunProgressFields& f) {
    f.phase = RunPhase::computing;
    f.usable = usable;
    f.message = fmt::format("capture complete ({} pairs), computing calibration parameters...", usable);
  });
}

// Tries all poses first. If that fails, and more than `min_pairs` remain, so dropping one still
// leaves at least `min_pairs`, each pose is dropped in turn.
calib::Result<SolvedPoses> solve_with_leave_one_out(const std::vector<calib::CalibrationPose>& poses, uint64_t cols,
                                                    uint64_t rows, double spacing_mm, uint32_t min_pairs) {
  auto first = solve_all(poses, cols, rows, spacing_mm);
  if (first || poses.size() <= min_pairs) return first;

  std::vector<std::size_t> candidates;
  // A pose that the solver's failure text names as ill-conditioned is tried first, then every
  // other index in order without repeating it. Example: 5 poses, suspect 3, order 3, 0, 1, 2, 4.
  if (first.error().is<calib::SolveFailed>())
    if (auto suspect = calib::find_check_cond_pose_index(first.error().text()); suspect && *suspect < poses.size())
      candidates.push_back(*suspect);
  for (std::size_t i = 0; i < poses.size(); ++i)
    if (candidates.empty() || candidates.front() != i) candidates.push_back(i);

  for (std::size_t drop : candidates) {
    std::vector<calib::CalibrationPose> fewer;
    fewer.reserve(poses.size() - 1);
    for (std::size_t i = 0; i < poses.size(); ++i)
      if (i != drop) fewer.push_back(poses[i]);
    // Exactly one pose is missing from each retry; the first retry that solves is kept, and its
    // note numbers the dropped pose from 1.
    auto retry = solve_all(std::move(fewer), cols, rows, spacing_mm);
    if (!retry) continue;
    retry->notes.push_back(fmt::format(
        "dropped 1 pose (pose #{} {}): its corners make the extrinsics system ill-conditioned; the solve only "
        "succeeds after dropping it, and the remaining {} poses take part in the solve",
        drop + 1, poses[drop].label, poses.size() - 1));
    return retry;
  }
  // When no single drop helps, the error of the full attempt is returned, not a retry's.
  return first;
}

ComputationOutcome run_computation_stage(const ProgressEditor& progress, const RunManifestPlan& plan,
                                         const std::filesystem::path& run_dir, uint64_t cols, uint64_t rows,
                                         const std::vector<CapturedPair>& pairs,
                                         const std::vector<RunPoseRecord>& records) {
  const CalibrationConfig& cfg = plan.calibration;
  // Every failure writes the manifest with the compute-failed status. A manifest write error
  // changes only the line, not the outcome.
  auto failed = [&](const calib::CalibError& error) {
    ComputationOutcome out;
    out.form = ComputationOutcome::Form::failed;
    out.line = compute_failed_line(calib::format_calib_error(error));
    // The run's outcome does not depend on the manifest, but its line says when there is none.
    if (auto written = write_run_manifest(run_dir, plan, records, kStatusComputeFailed, out.line); !written)
      out.line = manifest_failure_line(out.line, written.error());
    progress([&](RunProgressFields& f) {
      f.phase = RunPhase::failed;
      f.message = out.line;
    });
    return out;
  };

  // The image size comes from the first pair alone; an empty list gives 0 × 0, but the count check
  // below catches that first.
  const uint32_t width = pairs.empty() ? 0 : pairs.front().width;
  const uint32_t height = pairs.empty() ? 0 : pairs.front().height;
  // Order of checks: enough pairs, a valid size, then every pair's corner count against the
  // pattern.
  if (pairs.size() < cfg.min_pairs) return failed(calib::TooFewPoses{pairs.size(), cfg.min_pairs});
  if (width == 0 || height == 0) return failed(calib::InvalidGrayImageSize{width, height});

  std::vector<calib::CalibrationPose> poses;
  poses.reserve(pairs.size());
  for (const auto& p : pairs) {
    if (p.left_corners.size() != cols * rows || p.right_corners.size() != cols * rows)
      return failed(calib::SolveFailed{kShapeCheck});
    poses.push_back({p.label, p.left_corners, p.right_corners, p.width, p.height});
  }
  if (poses.size() < cfg.min_pairs) return failed(calib::TooFewPoses{poses.size(), cfg.min_pairs});

  // The solve works on copies of the corners; `pairs` stays whole for the package below.
  auto solved = solve_with_leave_one_out(poses, cols, rows, cfg.spacing_mm, cfg.min_pairs);
  if (!solved) return failed(solved.error());
  // The solution is built from the number of poses the fit used, which is one less after a drop.
  const calib::StereoSolution solution =
      calib::build_stereo_solution(solved->used.size(), solved->fit, std::move(solved->notes));

  calib::PackageInput in;
  in.capture_dir = run_dir;
  in.package_dir = run_dir / "calib";
  in.spacing_mm = cfg.spacing_mm;
  in.expect_baseline_mm = cfg.expect_baseline_mm;
  in.baseline_tolerance_mm = cfg.baseline_tolerance_mm;
  in.min_pairs = cfg.min_pairs;
  for (const auto& p : pairs)
    in.captures.push_back({p.left_corners, p.right_corners});  // every pair, also a dropped one
  in.pattern_cols = cols;
  in.pattern_rows = rows;
  in.image_width = width;
  in.image_height = height;
  auto package = calib::write_calibration_package(in, solution);
  if (!package) return failed(package.error());

  // A package that fails its quality gate still counts as a completed computation. `passed` and
  // the chosen line tell whether a package was written.
  ComputationOutcome out;
  out.form = ComputationOutcome::Form::completed;
  out.passed = package->package_written;
  out.package_dir = package->package_dir.string();
  out.line =
      out.passed ? succeeded_line(package->summary, out.package_dir) : quality_gate_failed_line(package->summary);
  return out;
}

}  // namespace orx::station::runs
