// Benchmarks of the calibration stage against the bare OpenCV calls on the same data: the full solve
// and package stage (detection excluded) vs cv::fisheye::stereoCalibrate, mesh generation vs
// cv::fisheye::initUndistortRectifyMap, and detection vs cv::findChessboardCorners.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <opencv2/calib3d.hpp>

#include "calib/opencv_detect.h"
#include "calib/package.h"
#include "calib/synthetic_rig.h"

namespace orx::calib {
namespace {

using testing::Rig;

// The data every calibration benchmark shares: the synthetic rig, the solver input with its poses,
// and the same object and image points as cv::Mat lists for the bare OpenCV baseline.
struct Batch {
  Rig rig = Rig::standard();
  StereoSolveInput input;
  std::vector<cv::Mat> objects, left, right;
};

// Built on the first call through a function-local static, so each benchmark after the first
// reuses identical data and no build cost lands inside a timing loop.
const Batch& batch() {
  static const Batch b = [] {
    Batch out;
    // The fixed seed makes the per-pose corner noise the same on every run.
    std::mt19937 rng(11);
    const auto poses = out.rig.spread_poses(14);
    // Poses start empty and are filled below; the pattern size and spacing come from the rig.
    out.input = {{}, out.rig.cols, out.rig.rows, out.rig.spacing_mm};
    for (std::size_t i = 0; i < poses.size(); ++i)
      out.input.poses.push_back(out.rig.calibration_pose(poses[i], "p" + std::to_string(i), 0.1, rng));
    // Object points go in row-major order, k = j * cols + i, each at (i * spacing, j * spacing, 0)
    // on the z = 0 plane; stereoCalibrate pairs object point k with image point k, so this has to
    // match the order of each pose's corners.
    cv::Mat grid(static_cast<int>(out.rig.cols * out.rig.rows), 1, CV_64FC3);
    for (std::size_t j = 0, k = 0; j < out.rig.rows; ++j)
      for (std::size_t i = 0; i < out.rig.cols; ++i, ++k)
        grid.at<cv::Vec3d>(static_cast<int>(k)) = cv::Vec3d(i * out.rig.spacing_mm, j * out.rig.spacing_mm, 0);
    // Turns (first, second) pairs into an N x 1 two-channel double matrix, the per-view layout the
    // cv::fisheye calls take.
    auto to_mat = [](const std::vector<Point2>& pts) {
      cv::Mat m(static_cast<int>(pts.size()), 1, CV_64FC2);
      for (std::size_t i = 0; i < pts.size(); ++i)
        m.at<cv::Vec2d>(static_cast<int>(i)) = cv::Vec2d(pts[i].first, pts[i].second);
      return m;
    };
    for (const auto& p : out.input.poses) {
      // clone gives each view its own grid rather than sharing one buffer.
      out.objects.push_back(grid.clone());
      out.left.push_back(to_mat(p.left_corners));
      out.right.push_back(to_mat(p.right_corners));
    }
    return out;
  }();
  return b;
}

// Writer input mirrors the batch: the same captures, pattern and image size, an expected baseline
// of 50 mm within 2 mm, and at least 8 pairs, which the batch's 14 poses exceed.
PackageInput package_input(const Batch& b, const std::filesystem::path& dir) {
  PackageInput in;
  in.capture_dir = dir;
  // The package lives under the capture directory, so removing that directory at the end removes
  // it too.
  in.package_dir = dir / "calib";
  in.spacing_mm = b.rig.spacing_mm;
  in.expect_baseline_mm = 50;
  in.baseline_tolerance_mm = 2;
  in.min_pairs = 8;
  for (const auto& p : b.input.poses) in.captures.push_back({p.left_corners, p.right_corners});
  in.pattern_cols = b.rig.cols;
  in.pattern_rows = b.rig.rows;
  in.image_width = b.rig.width;
  in.image_height = b.rig.height;
  return in;
}

// Solve, meshes, gates, every package file and the self-check, as the calibration run does after capture.
void BM_FullStage(benchmark::State& state) {
  const Batch& b = batch();
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/orx-calib-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const PackageInput in = package_input(b, dir);
  for (auto _ : state) {
    std::vector<std::string> notes;
    // A fresh notes vector each iteration keeps notes from earlier solves from piling up in the
    // timed package.
    auto fit = solve_stereo_fisheye(b.input, notes);
    if (!fit) state.SkipWithError(fit.error().text().c_str());
    auto out = write_calibration_package(in, build_stereo_solution(b.input.poses.size(), *fit, notes));
    if (!out || !out->package_written) state.SkipWithError("package not written");
  }
  // The directory outlives all iterations and is removed once after the loop.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FullStage)->Unit(benchmark::kMillisecond);

void BM_SolveOnly(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    std::vector<std::string> notes;
    auto fit = solve_stereo_fisheye(b.input, notes);
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_SolveOnly)->Unit(benchmark::kMillisecond);

// Baseline: one bare stereo calibration that initialises the intrinsics itself.
void BM_BareStereoCalibrate(benchmark::State& state) {
  const Batch& b = batch();
  for (auto _ : state) {
    cv::Mat k1, d1, k2, d2, r, t;
    // Fisheye baseline with extrinsics recomputed and skew fixed, stopping after 200 iterations or
    // a change below 1e-7; the 640 x 480 size is the same base that solution_for scales from.
    const double rms =
        cv::fisheye::stereoCalibrate(b.objects, b.left, b.right, k1, d1, k2, d2, cv::Size(640, 480), r, t,
                                     cv::fisheye::CALIB_RECOMPUTE_EXTRINSIC | cv::fisheye::CALIB_FIX_SKEW,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 200, 1e-7));
    benchmark::DoNotOptimize(rms);
  }
}
BENCHMARK(BM_BareStereoCalibrate)->Unit(benchmark::kMillisecond);

// Solves once per call, outside any timing loop, then scales the 640 x 480 solution. For 1280 x
// 800, k = 2: fx, fy and cx double, and cy is scaled by 800 / 480, about 1.67; fy follows the
// width ratio so the pixel aspect stays the same.
StereoSolution solution_for(std::uint32_t width, std::uint32_t height) {
  const Batch& b = batch();
  std::vector<std::string> notes;
  StereoSolution s = build_stereo_solution(b.input.poses.size(), *solve_stereo_fisheye(b.input, notes), notes);
  // The same optics scaled to the larger sensor.
  const double k = static_cast<double>(width) / 640.0;
  for (auto* eye : {&s.left, &s.right}) {
    eye->fx *= k;
    eye->fy *= k;
    eye->cx = eye->cx * k;
    eye->cy = eye->cy * static_cast<double>(height) / 480.0;
  }
  for (auto* p : {&s.p1, &s.p2})
    for (int i : {0, 2, 3, 5}) (*p)[i] *= k;
  // Entry (1,2), the rectified principal row, is set to the image centre instead: 400 for a height
  // of 800.
  s.p1[6] = s.p2[6] = height / 2.0;
  return s;
}

// Both eyes' tables and the valid-region search, as the package writer runs them.
void BM_Mesh(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const StereoSolution s = solution_for(w, h);
  for (auto _ : state) {
    auto l = generate_rectification_mesh("bench", w, h, s, Eye::left);
    auto r = generate_rectification_mesh("bench", w, h, s, Eye::right);
    // The valid region is searched from the two meshes directly, without the full per-pixel maps
    // that BM_MeshExpandedMaps builds first.
    auto roi = find_valid_roi_from_meshes(*l, *r, w, h);
    benchmark::DoNotOptimize(roi);
  }
}
BENCHMARK(BM_Mesh)->Args({640, 480})->Args({1280, 800})->Unit(benchmark::kMillisecond);

// The same with both per-pixel maps expanded in full first.
void BM_MeshExpandedMaps(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const StereoSolution s = solution_for(w, h);
  for (auto _ : state) {
    auto l = generate_rectification_mesh("bench", w, h, s, Eye::left);
    auto r = generate_rectification_mesh("bench", w, h, s, Eye::right);
    // Each mesh is expanded to a full w x h map with the step mesh_step gives for that dimension.
    auto lm = interpolate_mesh(*l, w, h, mesh_step(w), mesh_step(h));
    auto rm = interpolate_mesh(*r, w, h, mesh_step(w), mesh_step(h));
    auto roi = find_valid_roi(lm, rm, w, h);
    benchmark::DoNotOptimize(roi);
  }
}
BENCHMARK(BM_MeshExpandedMaps)->Args({640, 480})->Args({1280, 800})->Unit(benchmark::kMillisecond);

// Baseline: OpenCV's per-pixel rectification maps for both eyes at the same size.
void BM_OpenCvRectifyMaps(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const StereoSolution s = solution_for(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  // k_of builds the 3 x 3 camera matrix and d_of the four fisheye coefficients k1 to k4 as 4 x 1.
  auto k_of = [](const CameraIntrinsics& i) -> cv::Mat {
    return (cv::Mat_<double>(3, 3) << i.fx, 0, i.cx, 0, i.fy, i.cy, 0, 0, 1);
  };
  auto d_of = [](const CameraIntrinsics& i) -> cv::Mat { return (cv::Mat_<double>(4, 1) << i.k1, i.k2, i.k3, i.k4); };
  // These headers wrap s's arrays without copying; const_cast is needed only because cv::Mat takes
  // a non-const pointer, and s outlives every use.
  const cv::Mat r1(3, 3, CV_64F, const_cast<double*>(s.r1.data())), r2(3, 3, CV_64F, const_cast<double*>(s.r2.data()));
  const cv::Mat p1(3, 4, CV_64F, const_cast<double*>(s.p1.data())), p2(3, 4, CV_64F, const_cast<double*>(s.p2.data()));
  for (auto _ : state) {
    cv::Mat m1x, m1y, m2x, m2y;
    // CV_32FC1 yields separate float x and y maps, the same per-pixel output for both eyes.
    cv::fisheye::initUndistortRectifyMap(k_of(s.left), d_of(s.left), r1, p1, cv::Size(w, h), CV_32FC1, m1x, m1y);
    cv::fisheye::initUndistortRectifyMap(k_of(s.right), d_of(s.right), r2, p2, cv::Size(w, h), CV_32FC1, m2x, m2y);
    benchmark::DoNotOptimize(m1x.data);
    benchmark::DoNotOptimize(m2x.data);
  }
}
BENCHMARK(BM_OpenCvRectifyMaps)->Args({640, 480})->Args({1280, 800})->Unit(benchmark::kMillisecond);

// A single grayscale render of the second of two spread poses, made once and reused by both
// detection benchmarks.
const GrayImage& view() {
  static const GrayImage img = [] {
    const Rig rig = Rig::standard();
    return rig.render(rig.spread_poses(2)[1], false);
  }();
  return img;
}

void BM_Detect(benchmark::State& state) {
  for (auto _ : state) {
    auto det = detect_chessboard_opencv(view(), 9, 6);
    if (!det) state.SkipWithError(det.error().text().c_str());
    benchmark::DoNotOptimize(det);
  }
}
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond);

// Baseline: OpenCV's detector with its default flags, no refinement, no metrics.
void BM_PlainFindChessboard(benchmark::State& state) {
  const GrayImage& img = view();
  // Wraps the pixels without a copy; with no step given, rows are taken as packed at width bytes
  // each.
  cv::Mat mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC1,
              const_cast<std::uint8_t*>(img.pixels.data()));
  for (auto _ : state) {
    std::vector<cv::Point2f> corners;
    // Default flags and no sub-pixel refinement: the least OpenCV work for the same 9 x 6 pattern.
    benchmark::DoNotOptimize(cv::findChessboardCorners(mat, cv::Size(9, 6), corners));
  }
}
BENCHMARK(BM_PlainFindChessboard)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orx::calib
BENCHMARK_MAIN();
