// Computation stage (checks, solve with its refit rule, rectification, quality gates, package with
// meshes and self-check) and its solve alone, against cv::fisheye::stereoCalibrate on the same corners.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <opencv2/calib3d.hpp>

#include "calib/package.h"
#include "station/runs/run_computation.h"
#include "calib/synthetic_rig.h"

namespace orx::station::runs {
namespace {

// Synthetic inputs for one pose count: pairs and records feed run_computation_stage, poses feed
// the solver and the OpenCV baselines, and plan carries the planned count and board settings.
struct Fixture {
  calib::testing::Rig rig = calib::testing::Rig::standard();
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
  std::vector<calib::CalibrationPose> poses;
  RunManifestPlan plan;
};

// Built once per pose count and cached in a static map; try_emplace default-constructs the entry
// only when it is new, and std::map keeps the returned reference valid as entries are added. The
// generator is seeded with 3, so every benchmark at a given count sees the same corners, labelled
// near.p1, near.p2 and so on.
const Fixture& fixture(std::size_t count) {
  static std::map<std::size_t, Fixture> made;
  auto [it, inserted] = made.try_emplace(count);
  if (!inserted) return it->second;
  Fixture& f = it->second;
  std::mt19937 rng(3);
  for (const auto& pose : f.rig.spread_poses(count)) {
    auto p = f.rig.calibration_pose(pose, "near.p" + std::to_string(f.pairs.size() + 1), 0.1, rng);
    f.pairs.push_back({p.label, "l.jpg", "r.jpg", p.left_corners, p.right_corners, p.width, p.height, 30.0});
    f.poses.push_back(p);
    RunPoseRecord r;
    r.label = p.label;
    r.status = "captured";
    f.records.push_back(r);
  }
  f.plan.planned = count;
  f.plan.calibration = {"9x6", f.rig.spacing_mm, 8, 20.0, 50.0, 1.0};
  return f;
}

void BM_ComputationStage(benchmark::State& state) {
  ::unsetenv(calib::kFakeSuccessEnv);
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  char tmpl[] = "/tmp/orx-computation-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(tmpl);
  // Hands each edit a throwaway fields object, so progress updates run but nothing is kept.
  ProgressEditor progress = [](const std::function<void(RunProgressFields&)>& edit) {
    RunProgressFields fields;
    edit(fields);
  };
  std::size_t n = 0;
  for (auto _ : state) {
    // Each iteration writes into its own folder under root, and the whole tree is removed after
    // the loop.
    const auto run = root / std::to_string(n++);
    auto out = run_computation_stage(progress, f.plan, run, 9, 6, f.pairs, f.records);
    // SkipWithError marks the run as failed, but this loop still goes on through its iterations.
    if (!out.passed) state.SkipWithError(out.line.c_str());
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ComputationStage)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StageSolveOnly(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto solved = solve_with_leave_one_out(f.poses, 9, 6, f.rig.spacing_mm, 8);
    if (!solved) state.SkipWithError(solved.error().text().c_str());
    benchmark::DoNotOptimize(solved);
  }
}
BENCHMARK(BM_StageSolveOnly)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BareInput {
  std::vector<std::vector<cv::Point3d>> objects;
  std::vector<std::vector<cv::Point2d>> lefts, rights;
  cv::Size size;
};

// One 9 × 6 planar grid per view, built row by row with the column changing fastest (54 points, z
// = 0, spaced by the rig's spacing in mm), beside that view's left and right corners turned into
// OpenCV points.
BareInput bare_input(const Fixture& f) {
  BareInput in;
  for (const auto& p : f.poses) {
    std::vector<cv::Point3d> grid;
    for (int r = 0; r < 6; ++r)
      for (int c = 0; c < 9; ++c) grid.emplace_back(c * f.rig.spacing_mm, r * f.rig.spacing_mm, 0.0);
    in.objects.push_back(grid);
    std::vector<cv::Point2d> l, r;
    for (const auto& [x, y] : p.left_corners) l.emplace_back(x, y);
    for (const auto& [x, y] : p.right_corners) r.emplace_back(x, y);
    in.lefts.push_back(l);
    in.rights.push_back(r);
  }
  in.size = cv::Size(static_cast<int>(f.rig.width), static_cast<int>(f.rig.height));
  return in;
}

// Each OpenCV fit stops after 200 iterations or once the change falls below 1e-7, whichever comes
// first.
const cv::TermCriteria kCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7);

// Baseline: the plain OpenCV recipe on the same corners: each eye's fisheye fit, then
// cv::fisheye::stereoCalibrate from those intrinsics. (Left to initialise the eyes itself,
// stereoCalibrate diverges on these views.)
void BM_BareFisheyeCalibrateAndStereo(benchmark::State& state) {
  const BareInput in = bare_input(fixture(static_cast<std::size_t>(state.range(0))));
  const int eye_flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
  for (auto _ : state) {
    cv::Mat k1, d1, k2, d2, r, t;
    std::vector<cv::Vec3d> rv, tv;
    // rv and tv are overwritten by the second eye's fit; only the intrinsics k and d are passed on
    // to stereoCalibrate.
    cv::fisheye::calibrate(in.objects, in.lefts, in.size, k1, d1, rv, tv, eye_flags, kCriteria);
    cv::fisheye::calibrate(in.objects, in.rights, in.size, k2, d2, rv, tv, eye_flags, kCriteria);
    const double rms = cv::fisheye::stereoCalibrate(in.objects, in.lefts, in.rights, k1, d1, k2, d2, in.size, r, t,
                                                    cv::fisheye::CALIB_USE_INTRINSIC_GUESS, kCriteria);
    benchmark::DoNotOptimize(rms);
  }
}
BENCHMARK(BM_BareFisheyeCalibrateAndStereo)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the single cv::fisheye::stereoCalibrate call, from intrinsics fitted beforehand.
void BM_BareFisheyeStereoCalibrate(benchmark::State& state) {
  const BareInput in = bare_input(fixture(static_cast<std::size_t>(state.range(0))));
  const int eye_flags = cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW;
  cv::Mat k1, d1, k2, d2;
  std::vector<cv::Vec3d> rv, tv;
  // The per-eye fits run once, outside the timed loop, so only the stereo call is measured.
  cv::fisheye::calibrate(in.objects, in.lefts, in.size, k1, d1, rv, tv, eye_flags, kCriteria);
  cv::fisheye::calibrate(in.objects, in.rights, in.size, k2, d2, rv, tv, eye_flags, kCriteria);
  for (auto _ : state) {
    // stereoCalibrate with CALIB_USE_INTRINSIC_GUESS refines the intrinsics it is given in place,
    // so each iteration starts from fresh clones of the same fitted values.
    cv::Mat a1 = k1.clone(), b1 = d1.clone(), a2 = k2.clone(), b2 = d2.clone(), r, t;
    const double rms = cv::fisheye::stereoCalibrate(in.objects, in.lefts, in.rights, a1, b1, a2, b2, in.size, r, t,
                                                    cv::fisheye::CALIB_USE_INTRINSIC_GUESS, kCriteria);
    benchmark::DoNotOptimize(rms);
  }
}
BENCHMARK(BM_BareFisheyeStereoCalibrate)->Arg(12)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orx::station::runs
BENCHMARK_MAIN();
