// The simulated station calibrates to its camera's ground truth: orx-servo-sim moved over its serial link
// through the poses of the example station (as taught, and as the run's automatic search finds its
// targets), stereo pairs grabbed from the simulated camera's streams, the
// computation stage's package and a bare OpenCV fisheye stereo calibration of the same corners, both held
// against the calibration the camera itself serves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/station_test_util.h"
#include "calib/package.h"
#include "calib/package_check.h"
#include "support/sim_station/sim_station_rig.h"
#include "station/runs/run_computation.h"
#include "station/runs/run_state.h"
#include "station/runs/target_search.h"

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
    EXPECT_NEAR(report["baseline_mm"].get<double>(), truth.baseline_mm(), 0.5);
    std::vector<station::test::CornerPair> corners;
    for (const CapturedPair& p : pairs) corners.push_back({p.left_corners, p.right_corners});
    const cv::Size size(int(pairs.front().width), int(pairs.front().height));
    expect_matches_truth(
        station::test::bare_fisheye_calibration(corners, cols(), rows(), rig.config().calibration.spacing_mm, size),
        truth, what + " bare cv::fisheye");
  }

  SimStationRig rig{fs::path(ORX_SOURCE_DIR) / "scripts/config.trovik.toml", 0.25};
  station::test::ScratchDir run_dir;
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
  int moves = 0;
};

// The comparison itself can fail: the camera's own model passes, and each classic mistake of a stereo
// solve is caught against it.
TEST(TruthComparison, CatchesSwappedEyesAndAWrongRotationOrBaseline) {
  const Calibration truth = SimStationRig::truth();
  EXPECT_TRUE(station::test::truth_mismatches(truth, truth).empty());

  // The same pair read the other way round: the right eye's model as the left, and the inverse pose
  // (R transposed, T = -R^T T).
  Calibration swapped = truth;
  std::swap(swapped.left, swapped.right);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) swapped.R[size_t(r * 3 + c)] = truth.R[size_t(c * 3 + r)];
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    for (int k = 0; k < 3; ++k) sum += truth.R[size_t(k * 3 + r)] * truth.T[size_t(k)];
    swapped.T[size_t(r)] = -sum;
  }
  Calibration t_sign = truth;
  for (double& t : t_sign.T) t = -t;
  Calibration identity_r = truth;
  identity_r.R = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Calibration no_distortion = truth;
  no_distortion.left.k1 = no_distortion.right.k1 = 0;

  const struct {
    const char* what;
    const Calibration& got;
    const char* caught_by;
  } cases[] = {{"swapped eyes", swapped, "left fx"},
               {"T with its sign flipped", t_sign, "direction of T"},
               {"no rotation between the eyes", identity_r, "rotation error"},
               {"no distortion", no_distortion, "left k1"}};
  for (const auto& c : cases) {
    const auto misses = station::test::truth_mismatches(c.got, truth);
    EXPECT_TRUE(
        std::any_of(misses.begin(), misses.end(), [&](const std::string& m) { return m.rfind(c.caught_by, 0) == 0; }))
        << c.what << " is not caught by \"" << c.caught_by << "\"; misses: " << misses.size();
  }
}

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

// The run's own automatic search (search_auto_target) on the station: the arm and the camera stand behind
// the run's ports, each group's Jacobian comes from the search's probe moves, and every target band of the
// three distances is reached within the search's own step limit.
class RigStation : public RunStation {
 public:
  explicit RigStation(SimStationRig& rig) : rig_(rig) {}
  std::vector<std::string> moves;
  Result<JointMoveReport, StationError> move_to_pose(const ArmClaim&, const std::string& label, const Counts6& counts,
                                                     uint16_t) override {
    // Short travel times: the geometry matters here, not the pace. The rig waits for the arm to arrive.
    if (const auto failed = rig_.move(label, counts, 200)) return fail(StationError::internal(*failed));
    moves.push_back(label);
    JointMoveReport report;
    report.label = label;
    report.requested = report.sent = counts;
    report.confirmed = true;
    return report;
  }
  Status<StationError> enter_computation(const ArmClaim&) override { return Done{}; }
  Result<ParkReport, StationError> end_calibration_run(ArmClaim, RunEnd) override { return ParkReport{}; }
  void push_station_log(std::string) override {}
  Status<std::string> start_upload() override { return Done{}; }

 private:
  SimStationRig& rig_;
};

// Both eyes of a frame set taken once the board stands still, as the run's camera hands them over.
class RigCamera : public RunCamera {
 public:
  explicit RigCamera(SimStationRig& rig) : rig_(rig) {}
  Result<std::pair<EyeImage, EyeImage>, std::string> grab_pair() override {
    auto g = rig_.still_pair();
    if (!g) return fail(std::string("no still chessboard pair in both eyes"));
    return std::make_pair(EyeImage{EyeImage::Kind::encoded, std::move(g->left_jpeg)},
                          EyeImage{EyeImage::Kind::encoded, std::move(g->right_jpeg)});
  }

 private:
  SimStationRig& rig_;
};

TEST_F(SimStationCalibration, AutomaticSearchTargetsAreReachedAndCalibrateToTheGroundTruth) {
  RunPlan plan;
  plan.calibration = rig.config().calibration;
  plan.settle = std::chrono::duration<double>(0);  // the rig's moves wait for the settle time themselves
  plan.auto_mode = true;
  uint32_t index = 0;
  for (const MovementGroup& group : rig.config().movements)
    for (const auto& [pose, counts] : group.poses) {
      RunPlanEntry e{group.name, pose, ++index, {}};
      for (size_t j = 0; j < 6; ++j) e.counts[j] = uint16_t(counts[j]);
      plan.entries.push_back(e);
    }
  ASSERT_EQ(plan.entries.size(), 15u);

  auto station = std::make_shared<RigStation>(rig);
  RunPorts ports;
  ports.station = [station]() -> std::shared_ptr<RunStation> { return station; };
  ports.camera = std::make_shared<RigCamera>(rig);
  ports.sleep = [](std::chrono::nanoseconds) {};
  ArmOwnerState owner;  // the run holds the arm, as a started run does
  RunState run;
  run.claim.put(std::move(*owner.claim(ArmOwnerKind::run, "start calibration")));
  run.output_root = run_dir.path() / "out";
  LoadedAutoPositions positions = load_auto_positions(run.output_root, plan.calibration.pattern);
  JacobianCache jacobians;

  for (const RunPlanEntry& entry : plan.entries) {
    const std::string label = entry.movement + "." + entry.pose;
    const TargetFound found =
        search_auto_target(entry, label, plan, &positions.state, jacobians, run, ports, cols(), rows());
    ASSERT_EQ(found.kind, TargetFound::Kind::found) << label << ": " << found.failure;
    // The pair the run then captures stands at the counts the search found.
    EXPECT_EQ(found.report.sent, found.counts) << label;
    const auto g = still_pair();
    ASSERT_TRUE(g) << label << ": no still chessboard pair in both eyes";
    const auto box = chessboard_corner_bounds(g->left.corners, g->width, g->height);
    ASSERT_TRUE(box) << label;
    EXPECT_TRUE(target_band_reached(*box, *auto_target_number(entry.pose)))
        << label << ": centre (" << box->center_x << ", " << box->center_y << "), margin " << board_margin(*box);
    keep(entry.movement, entry.pose, *g);
  }
  // One Jacobian per distance, from two probe moves each.
  EXPECT_EQ(jacobians.size(), 3u);
  std::printf("automatic search: 15 targets reached with %zu moves in all\n", station->moves.size());
  ASSERT_EQ(pairs.size(), 15u);
  solve_and_compare("searched targets");
}

}  // namespace
}  // namespace orx::station::runs