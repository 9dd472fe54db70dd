// A whole taught calibration run on the simulated station (orx-servo-sim at its real travel times, the
// simulated camera's streams), split into arm motion, capture, detection, solve and packaging; then the
// computation stage against a bare cv::fisheye stereo calibration on the corners that run captured.
// Run with --benchmark_repetitions=5 for medians; every counter is seconds per run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "calib/package.h"
#include "calib/solve.h"
#include "support/sim_station/sim_station_rig.h"
#include "station/runs/run_computation.h"

namespace orx::station::runs {
namespace {

namespace fs = std::filesystem;
using station::test::SimStationRig;

// Both the timed run and the quick fallback run read this station configuration from the source
// tree.
const fs::path kConfig = fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml";

// Seconds on the steady clock since its own epoch; only differences between two readings mean
// anything.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU of every thread in the process, so it also counts threads the simulated camera runs beside
// the benchmark thread.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Wall time and this thread's CPU time of one phase, added up over a run.
struct Phase {
  // Both totals keep growing over every call and every run; the benchmark divides them by the run
  // count only at the end.
  double wall = 0, cpu = 0;
  template <typename F>
  auto time(F&& f) {
    const double w = wall_now(), c = station::test::thread_cpu_seconds();
    auto result = f();
    wall += wall_now() - w;
    cpu += station::test::thread_cpu_seconds() - c;
    return result;
  }
};

// pairs and records grow together in pose order, so entry i of each describes the same capture.
struct Captured {
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
  RunManifestPlan plan;
  unsigned cols = 0, rows = 0;
};

// The corners the last run captured, for the computation comparisons.
std::optional<Captured>& last_capture() {
  // Shared by all benchmarks in this file: the taught-run benchmark replaces it after each
  // successful run, and the computation benchmarks read whatever it last holds.
  static std::optional<Captured> captured;
  return captured;
}

ProgressEditor quiet_progress() {
  // Each edit lands on a fresh, discarded fields object, so the computation stage can report
  // progress without anything being shown or kept.
  return [](const std::function<void(RunProgressFields&)>& edit) {
    RunProgressFields fields;
    edit(fields);
  };
}

struct TempRoot {
  fs::path path;
  TempRoot() {
    // mkdtemp makes a new uniquely named directory from the XXXXXX template; the destructor
    // removes it recursively and ignores errors.
    std::string tmpl = (fs::temp_directory_path() / "orx-sim-run-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<calib::CalibrationPose> poses_of(const Captured& c) {
  std::vector<calib::CalibrationPose> poses;
  // One calibration pose per captured pair, in capture order, carrying both eyes' corners and the
  // image size.
  for (const CapturedPair& p : c.pairs) poses.push_back({p.label, p.left_corners, p.right_corners, p.width, p.height});
  return poses;
}

// One taught run: every pose of every group moved to, a still pair grabbed and kept in the run folder,
// then the solve and the package. An empty text when it went through, else what failed.
std::string taught_run(SimStationRig& rig, const fs::path& run_dir, Phase& arm, Phase& capture, Phase& solve,
                       Phase& package, Captured& out) {
  // Cleared first so a reused Captured never carries pairs or records from an earlier run.
  out = {};
  out.cols = rig.columns();
  out.rows = rig.rows();
  out.plan.calibration = rig.config().calibration;
  out.plan.park_counts = rig.config().park_counts;
  fs::create_directories(run_dir);
  for (const MovementGroup& group : rig.config().movements) {
    for (const auto& [pose, counts] : group.poses) {
      // Poses run group by group in configuration order; the label joins group and pose with a
      // dot, while file stems use a dash, e.g. "sweep-p1_left.jpg".
      const std::string label = group.name + "." + pose;
      // A move failure ends the run at once with its text; the time spent on the failed move still
      // lands in the arm phase.
      if (auto failed = arm.time([&] { return rig.move(label, counts); })) return *failed;
      // The capture phase covers the grab, the rig's detection inside it and writing both JPEGs;
      // detection time is taken out again from the rig's own tally.
      const std::string failed = capture.time([&]() -> std::string {
        auto g = rig.still_pair();
        if (!g) return label + ": no still pair";
        const std::string stem = group.name + "-" + pose;
        CapturedPair p{label,
                       run_dir / (stem + "_left.jpg"),
                       run_dir / (stem + "_right.jpg"),
                       g->left.corners,
                       g->right.corners,
                       g->width,
                       g->height,
                       station::test::left_min_pitch(g->left.corners, rig.columns())};
        std::ofstream(p.left_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(g->left_jpeg.data()), std::streamsize(g->left_jpeg.size()));
        std::ofstream(p.right_image, std::ios::binary)
            .write(reinterpret_cast<const char*>(g->right_jpeg.data()), std::streamsize(g->right_jpeg.size()));
        RunPoseRecord r;
        // 1-based: the first captured pose gets index 1.
        r.index = out.records.size() + 1;
        r.label = label;
        r.movement = group.name;
        r.pose = pose;
        r.status = "captured";
        r.left = p.left_image.filename().string();
        r.right = p.right_image.filename().string();
        out.pairs.push_back(std::move(p));
        out.records.push_back(std::move(r));
        return "";
      });
      if (!failed.empty()) return failed;
    }
  }
  // Counts captured pairs, so a run that got this far planned exactly the poses it captured.
  out.plan.planned = out.pairs.size();
  // The computation stage's two halves, timed apart: the solve (with its leave-one-out retry) and the
  // package (rectification, gates, meshes, files and the self-check). The whole stage is measured below.
  const CalibrationConfig& cfg = out.plan.calibration;
  const std::vector<calib::CalibrationPose> poses = poses_of(out);
  auto solved =
      solve.time([&] { return solve_with_leave_one_out(poses, out.cols, out.rows, cfg.spacing_mm, cfg.min_pairs); });
  if (!solved) return solved.error().text();
  auto written = package.time([&] {
    const calib::StereoSolution solution =
        calib::build_stereo_solution(solved->used.size(), solved->fit, std::move(solved->notes));
    calib::PackageInput in;
    in.capture_dir = run_dir;
    in.package_dir = run_dir / "calib";
    in.spacing_mm = cfg.spacing_mm;
    in.expect_baseline_mm = cfg.expect_baseline_mm;
    in.baseline_tolerance_mm = cfg.baseline_tolerance_mm;
    in.min_pairs = cfg.min_pairs;
    for (const CapturedPair& p : out.pairs) in.captures.push_back({p.left_corners, p.right_corners});
    in.pattern_cols = out.cols;
    in.pattern_rows = out.rows;
    in.image_width = out.pairs.front().width;
    in.image_height = out.pairs.front().height;
    return calib::write_calibration_package(in, solution);
  });
  if (!written) return written.error().text();
  // A package that was not written is a failure too, reported by its summary text.
  return written->package_written ? "" : written->summary;
}

void BM_TaughtRunOnSimStation(benchmark::State& state) {
  ::unsetenv(calib::kFakeSuccessEnv);
  // 1.0 keeps orx-servo-sim's real travel times; the quick fallback run passes 0.1 for shorter
  // ones.
  SimStationRig rig(kConfig, 1.0);
  if (!rig.error().empty()) {
    state.SkipWithError(rig.error().c_str());
    return;
  }
  TempRoot root;
  Phase arm, capture, solve, package;
  double detection_wall = 0, detection_cpu = 0, run_cpu = 0, process_cpu = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    Captured captured;
    // Cleared per run so the rig's detection totals read below belong to this run alone.
    rig.reset_detection_time();
    const double thread0 = station::test::thread_cpu_seconds(), process0 = process_cpu_seconds();
    const std::string failed =
        taught_run(rig, root.path / std::to_string(runs++), arm, capture, solve, package, captured);
    run_cpu += station::test::thread_cpu_seconds() - thread0;
    process_cpu += process_cpu_seconds() - process0;
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    detection_wall += rig.detection_time().wall_s;
    detection_cpu += rig.detection_time().cpu_s;
    // Only a run that went through replaces the stored corners.
    last_capture() = std::move(captured);
  }
  // A failed run returns before this point, so runs is at least 1 whenever counters are set.
  const double n = double(runs);
  auto counter = [&](double total) { return benchmark::Counter(total / n); };
  state.counters["arm_motion_s"] = counter(arm.wall);
  // Detection happens inside the capture phase, so it is subtracted: 4.0 s of capture with 1.5 s
  // of detection gives capture_s 2.5.
  state.counters["capture_s"] = counter(capture.wall - detection_wall);
  state.counters["detection_s"] = counter(detection_wall);
  state.counters["solve_s"] = counter(solve.wall);
  state.counters["packaging_s"] = counter(package.wall);
  state.counters["capture_cpu_s"] = counter(capture.cpu - detection_cpu);
  state.counters["detection_cpu_s"] = counter(detection_cpu);
  state.counters["solve_cpu_s"] = counter(solve.cpu);
  state.counters["packaging_cpu_s"] = counter(package.cpu);
  state.counters["run_thread_cpu_s"] = counter(run_cpu);
  state.counters["process_cpu_s"] = counter(process_cpu);  // with the simulated camera's rendering threads
}
BENCHMARK(BM_TaughtRunOnSimStation)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The corners of the last taught run, or of a quick one (short travel times) when none ran yet.
const Captured* captured_corners() {
  // Runs one quick taught run when no full run has stored corners yet, e.g. when only the
  // computation benchmarks are selected.
  if (!last_capture()) {
    SimStationRig rig(kConfig, 0.1);
    if (!rig.error().empty()) return nullptr;
    TempRoot root;
    Phase arm, capture, solve, package;
    Captured captured;
    // On failure nothing is stored, so the next caller tries a quick run again.
    if (!taught_run(rig, root.path / "quick", arm, capture, solve, package, captured).empty()) return nullptr;
    last_capture() = std::move(captured);
  }
  return &*last_capture();
}

void BM_ComputationStageOnStationCorners(benchmark::State& state) {
  ::unsetenv(calib::kFakeSuccessEnv);
  const Captured* c = captured_corners();
  if (c == nullptr) {
    state.SkipWithError("the simulated station captured no run");
    return;
  }
  TempRoot root;
  std::size_t n = 0;
  for (auto _ : state) {
    // A fresh folder per iteration keeps each stage's output files apart.
    const auto out = run_computation_stage(quiet_progress(), c->plan, root.path / std::to_string(n++), c->cols, c->rows,
                                           c->pairs, c->records);
    // A failed stage marks the benchmark as errored but does not leave the loop early.
    if (!out.passed) state.SkipWithError(out.line.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ComputationStageOnStationCorners)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StageSolveOnStationCorners(benchmark::State& state) {
  const Captured* c = captured_corners();
  if (c == nullptr) {
    state.SkipWithError("the simulated station captured no run");
    return;
  }
  const auto poses = poses_of(*c);
  for (auto _ : state) {
    auto solved = solve_with_leave_one_out(poses, c->cols, c->rows, c->plan.calibration.spacing_mm,
                                           c->plan.calibration.min_pairs);
    // Times the same solve the taught run used, on the same poses, without the packaging that
    // follows it.
    if (!solved) state.SkipWithError(solved.error().text().c_str());
    benchmark::DoNotOptimize(solved);
  }
}
BENCHMARK(BM_StageSolveOnStationCorners)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: each eye's cv::fisheye::calibrate, then cv::fisheye::stereoCalibrate, on the same corners.
void BM_BareFisheyeStereoOnStationCorners(benchmark::State& state) {
  const Captured* c = captured_corners();
  if (c == nullptr) {
    state.SkipWithError("the simulated station captured no run");
    return;
  }
  std::vector<station::test::CornerPair> corners;
  for (const CapturedPair& p : c->pairs) corners.push_back({p.left_corners, p.right_corners});
  // Image size comes from the first captured pair.
  const cv::Size size(int(c->pairs.front().width), int(c->pairs.front().height));
  for (auto _ : state) {
    // Built once before the loop, the corners and size are shared by every iteration, so only the
    // calibration itself is timed.
    auto fit = station::test::bare_fisheye_calibration(corners, c->cols, c->rows, c->plan.calibration.spacing_mm, size);
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_BareFisheyeStereoOnStationCorners)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orx::station::runs
// Registers and runs every benchmark defined above; the two taught-run flavours share nothing but
// this file's stored corners.
BENCHMARK_MAIN();
