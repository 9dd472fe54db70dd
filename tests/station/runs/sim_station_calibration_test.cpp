// The simulated station calibrates to its camera's ground truth: orx-servo-sim moved over its serial link
// through the poses of the three-distance station (as taught, and as an automatic search steering the two
// dominant joints finds its targets), stereo pairs grabbed from the simulated camera's streams, the
// computation stage's package and a bare OpenCV fisheye stereo calibration of the same corners, both held
// against the calibration the camera itself serves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/station_test_util.h"
#include "calib/package.h"
#include "calib/package_check.h"
#include "support/sim_station/sim_station_rig.h"
#include "station/runs/run_computation.h"

namespace orx::station::runs {
namespace {

namespace fs = std::filesystem;
using station::test::SimStationRig;
using station::test::StationTruth;
using Intrinsics = station::test::EyeTruth;
using Calibration = StationTruth;

void expect_matches_truth(const Calibration& got, const Calibration& truth, const std::string& who) {
  for (const std::string& miss : station::test::truth_mismatches(got, truth)) ADD_FAILURE() << who << ": " << miss;
  std::printf("%s: %s\n", who.c_str(), station::test::describe_calibration(got).c_str());
}

struct Bounds {
  double cx = NAN, cy = NAN, margin = -1;
};

Bounds bounds_of(const std::vector<calib::Point2>& corners, double w, double h) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const auto& [x, y] : corners)
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  return {(x0 + x1) / 2, (y0 + y1) / 2, std::min({x0, y0, w - x1, h - y1})};
}

// The station and the pairs a run would hand to its computation stage.
class SimStationCalibration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig.error(), ""); }

  void move(const std::string& label, const Counts6& counts) {
    // Short travel times: the geometry matters here, not the pace.
    const auto failed = rig.move(label, counts, 200);
    ASSERT_FALSE(failed) << *failed;
    ++moves;
  }
  std::optional<station::test::StereoGrab> still_pair() { return rig.still_pair(); }

  // Keeps the pair in the run folder under the run's file names and hands it over as the capture step does.
  void keep(const std::string& movement, const std::string& pose, const station::test::StereoGrab& g) {
    const std::string stem = movement + "-" + pose;
    CapturedPair p;
    p.label = movement + "." + pose;
    p.left_image = run_dir.path() / (stem + "_left.jpg");
    p.right_image = run_dir.path() / (stem + "_right.jpg");
    std::ofstream(p.left_image, std::ios::binary)
        .write(reinterpret_cast<const char*>(g.left_jpeg.data()), std::streamsize(g.left_jpeg.size()));
    std::ofstream(p.right_image, std::ios::binary)
        .write(reinterpret_cast<const char*>(g.right_jpeg.data()), std::streamsize(g.right_jpeg.size()));
    p.left_corners = g.left.corners;
    p.right_corners = g.right.corners;
    p.width = g.width;
    p.height = g.height;
    p.min_pitch = station::test::left_min_pitch(p.left_corners, cols());
    EXPECT_GE(p.min_pitch, rig.config().calibration.min_pitch_px) << p.label;
    pairs.push_back(std::move(p));
    RunPoseRecord record;
    record.index = records.size() + 1;
    record.label = movement + "." + pose;
    record.movement = movement;
    record.pose = pose;
    record.status = "captured";
    records.push_back(record);
  }

  unsigned cols() const { return rig.columns(); }
  unsigned rows() const { return rig.rows(); }

  // Solves the kept pairs with the computation stage and with the bare peer; both must give the truth.
  void solve_and_compare(const std::string& what) {
    ::unsetenv(calib::kFakeSuccessEnv);
    ASSERT_EQ(rig.config().calibration.pattern, "8x6");
    RunManifestPlan plan;
    plan.planned = pairs.size();
    plan.calibration = rig.config().calibration;
    ProgressEditor progress = [](const std::function<void(RunProgressFields&)>& edit) {
      RunProgressFields fields;
      edit(fields);
    };
    const ComputationOutcome out =
        run_computation_stage(progress, plan, run_dir.path(), cols(), rows(), pairs, records);
    ASSERT_EQ(out.form, ComputationOutcome::Form::completed) << out.line;
    EXPECT_TRUE(out.passed) << out.line;
    EXPECT_TRUE(calib::check_calibration_package(out.package_dir).passed());
    std::printf("%s: %s\n", what.c_str(), out.line.c_str());
    const Calibration truth = SimStationRig::truth();
    std::printf("ground truth: %s\n", station::test::describe_calibration(truth).c_str());
    expect_matches_truth(station::test::package_calibration(out.package_dir), truth, what + " package");
    const auto report = nlohmann::json::parse(std::ifstream(fs::path(out.package_dir) / "quality_report.json"));
    EXPECT_NEAR(report["baseline_mm"].get<double>(), truth.baseline_mm, 0.5);
    std::vector<station::test::CornerPair> corners;
    for (const CapturedPair& p : pairs) corners.push_back({p.left_corners, p.right_corners});
    const cv::Size size(int(pairs.front().width), int(pairs.front().height));
    expect_matches_truth(
        station::test::bare_fisheye_calibration(corners, cols(), rows(), rig.config().calibration.spacing_mm, size),
        truth, what + " bare cv::fisheye");
  }

  SimStationRig rig{fs::path(ORX_SOURCE_DIR) / "tests/support/sim_station/sim_auto_station.toml", 0.25};
  station::test::ScratchDir run_dir;
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
  int moves = 0;
};

TEST_F(SimStationCalibration, TaughtPosesCalibrateToTheCamerasGroundTruth) {
  for (const MovementGroup& group : rig.config().movements) {
    for (const auto& [pose, counts] : group.poses) {
      move(group.name + "." + pose, counts);
      const auto g = still_pair();
      ASSERT_TRUE(g) << group.name << "." << pose << ": no still chessboard pair in both eyes";
      keep(group.name, pose, *g);
    }
  }
  ASSERT_EQ(pairs.size(), 15u);
  solve_and_compare("taught poses");
}

// The automatic search of a run: the joints that differ most between a group's left/right and up/down
// poses, a 2x2 Jacobian from two +8 probe moves, then at most six corrective steps into the target band.
TEST_F(SimStationCalibration, AutomaticSearchTargetsAreReachedAndCalibrateToTheGroundTruth) {
  const double W = 640, H = 480;
  const std::map<std::string, std::pair<double, double>> aims = {{"center", {0.5, 0.5}},
                                                                 {"up", {0.5, 0.28}},
                                                                 {"down", {0.5, 0.72}},
                                                                 {"left", {0.28, 0.5}},
                                                                 {"right", {0.72, 0.5}}};
  auto in_band = [&](const std::string& target, const Bounds& b) {
    if (!(b.margin >= 20)) return false;
    if (target == "up") return b.cy <= 0.32 * H;
    if (target == "down") return b.cy >= 0.68 * H;
    if (target == "left") return b.cx <= 0.32 * W;
    if (target == "right") return b.cx >= 0.68 * W;
    return std::fabs(b.cx - 0.5 * W) <= std::max(0.04 * W, 10.0) &&
           std::fabs(b.cy - 0.5 * H) <= std::max(0.04 * H, 10.0);
  };
  auto look = [&](const std::string& label) {
    const auto g = still_pair();
    EXPECT_TRUE(g) << label << ": no chessboard";
    return g ? bounds_of(g->left.corners, W, H) : Bounds{};
  };
  int corrective = 0;
  for (const MovementGroup& group : rig.config().movements) {
    const auto& p = group.poses;
    size_t h = 0, v = 0;
    int best_lr = -1, best_ud = -1;
    for (size_t j = 0; j < 6; ++j) {
      const int lr = std::abs(int(p.at("left")[j]) - int(p.at("right")[j])),
                ud = std::abs(int(p.at("up")[j]) - int(p.at("down")[j]));
      if (lr > best_lr) best_lr = lr, h = j;
      if (ud > best_ud) best_ud = ud, v = j;
    }
    ASSERT_NE(h, v) << group.name;
    EXPECT_EQ(h, 0u) << group.name << ": the base joint steers the image sideways";
    EXPECT_EQ(v, 1u) << group.name << ": the shoulder steers it up and down";
    std::optional<std::array<double, 4>> J;
    for (const char* target : {"center", "up", "down", "left", "right"}) {
      const std::string label = group.name + "." + target;
      Counts6 counts = p.at(target);
      move(label, counts);
      Bounds now = look(label);
      if (!J) {
        std::array<double, 4> probe{};
        for (size_t axis : {h, v}) {
          Counts6 c = counts;
          c[axis] = int16_t(c[axis] + 8);
          move(label + " probe", c);
          const Bounds b = look(label);
          probe[axis == h ? 0 : 1] = (b.cx - now.cx) / 8;
          probe[axis == h ? 2 : 3] = (b.cy - now.cy) / 8;
          move(label, counts);
        }
        J = probe;
      }
      const auto [a, b, c, d] = *J;
      for (int i = 1; !in_band(target, now); ++i) {
        ASSERT_LT(i, 7) << label << ": still outside the band, centre (" << now.cx << ", " << now.cy << "), margin "
                        << now.margin;
        const double ex = W * aims.at(target).first - now.cx, ey = H * aims.at(target).second - now.cy;
        const double det = a * d - b * c;
        ASSERT_GT(std::fabs(det), 1e-9) << label;
        const long sh = std::lround(std::clamp((d * ex - b * ey) / det, -40.0, 40.0));
        const long sv = std::lround(std::clamp((a * ey - c * ex) / det, -40.0, 40.0));
        ASSERT_FALSE(sh == 0 && sv == 0) << label << ": the step rounds to nothing";
        counts[h] = int16_t(counts[h] + sh);
        counts[v] = int16_t(counts[v] + sv);
        move(label, counts);
        now = look(label);
        ++corrective;
      }
      const auto g = still_pair();
      ASSERT_TRUE(g) << label;
      keep(group.name, target, *g);
    }
  }
  std::printf("automatic search: 15 targets reached with %d corrective moves, %d moves in all\n", corrective, moves);
  ASSERT_EQ(pairs.size(), 15u);
  solve_and_compare("searched targets");
}

}  // namespace
}  // namespace orx::station::runs