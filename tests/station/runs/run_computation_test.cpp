// The computation stage on real solves: a rig with a known fisheye stereo model gives the corners, the
// stage solves and packages them, and every failure ends in its line, the failed phase and the manifest.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "calib/package.h"
#include "calib/package_check.h"
#include "station/runs/run_computation.h"
#include "calib/synthetic_rig.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using calib::testing::Rig;
using orx::test::ScratchDir;

// Pairs and records are filled in the same loop, so entry i of each describes the same pose under
// the same label.
struct Captures {
  std::vector<CapturedPair> pairs;
  std::vector<RunPoseRecord> records;
};

// The fixed seed 11 makes the noise draws repeat on every call, so tests that build captures from
// the same rig and count start from the same corners.
Captures captures(const Rig& rig, std::size_t count, double noise = 0.05) {
  std::mt19937 rng(11);
  Captures out;
  const auto poses = rig.spread_poses(count);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    // Labels count from 1: the pose at index 6 is labelled near.p7, which is the name the
    // leave-one-out note below reports.
    const auto p = rig.calibration_pose(poses[i], "near.p" + std::to_string(i + 1), noise, rng);
    // Every pair carries the same two file names; only the label, corners and size differ from
    // pair to pair.
    out.pairs.push_back({p.label, "left.jpg", "right.jpg", p.left_corners, p.right_corners, p.width, p.height, 30.0});
    RunPoseRecord r;
    r.index = i + 1;
    r.label = p.label;
    r.status = "captured";
    out.records.push_back(r);
  }
  return out;
}

// Only min_pairs and the expected baseline change between tests. The default 50 matches the
// baseline the standard rig solves to, and 80 is used to make that gate fail.
RunManifestPlan plan_for(const Rig& rig, uint32_t min_pairs, double expect_baseline = 50.0) {
  RunManifestPlan p;
  p.planned = 12;
  p.calibration = {"9x6", rig.spacing_mm, min_pairs, 20.0, expect_baseline, 1.0};
  return p;
}

// Stands in for the loop's progress record. fields starts in the capturing phase, and each edit
// the stage makes is counted and applied to fields, so a test can check both whether the stage
// touched progress and what it left there.
struct ProgressLog {
  RunProgressFields fields{RunPhase::capturing, 0, "capturing"};
  int edits = 0;
  ProgressEditor editor() {
    // The editor captures this, so the ProgressLog must outlive every call made through it.
    return [this](const std::function<void(RunProgressFields&)>& edit) {
      ++edits;
      edit(fields);
    };
  }
};

TEST(ComputationStage, SolvesAndPackagesToTheRigsGroundTruth) {
  ::unsetenv(calib::kFakeSuccessEnv);
  const Rig rig = Rig::standard();
  const Captures c = captures(rig, 10);
  ScratchDir tmp;
  ProgressLog progress;
  // 9 and 6 are the inner corner counts of the "9x6" pattern in the plan; the 10 captured pairs
  // are more than the 8 that min_pairs asks for.
  const auto out = run_computation_stage(progress.editor(), plan_for(rig, 8), tmp.path(), 9, 6, c.pairs, c.records);
  ASSERT_EQ(out.form, ComputationOutcome::Form::completed) << out.line;
  EXPECT_TRUE(out.passed) << out.line;
  EXPECT_EQ(out.package_dir, (tmp.path() / "calib").string());
  // rfind(prefix, 0) == 0 checks that the line starts with the prefix, since the RMS value after
  // it comes from the solve.
  EXPECT_EQ(out.line.rfind("Calibration complete: reprojection RMS ", 0), 0u) << out.line;
  EXPECT_NE(out.line.find(", 10 poses; package written to " + out.package_dir), std::string::npos) << out.line;
  EXPECT_TRUE(calib::check_calibration_package(out.package_dir).passed());
  EXPECT_EQ(progress.edits, 0);  // the loop reports a finished computation, not the stage
  // A completed stage leaves the manifest to its caller; only the failure paths below write one.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / kRunManifestName));

  const auto report = nlohmann::json::parse(orx::test::read_file(tmp.path() / "calib" / "quality_report.json"));
  // The baseline is in millimetres and must come out within 0.05 of the rig's 50.
  EXPECT_NEAR(report["baseline_mm"].get<double>(), 50.0, 0.05);

  // Gates that fail still complete the stage, with the package writer's summary in the line.
  ScratchDir gated;
  // Same captures, but the plan now expects an 80 mm baseline: the solve succeeds, so the form is
  // still completed, while passed turns false and the report is still written.
  const auto failed_gate =
      run_computation_stage(progress.editor(), plan_for(rig, 8, 80.0), gated.path(), 9, 6, c.pairs, c.records);
  ASSERT_EQ(failed_gate.form, ComputationOutcome::Form::completed) << failed_gate.line;
  EXPECT_FALSE(failed_gate.passed);
  EXPECT_EQ(failed_gate.line.rfind("calibration did not pass the quality gate: ", 0), 0u) << failed_gate.line;
  EXPECT_TRUE(std::filesystem::exists(gated.path() / "calib" / "quality_report.json"));
}

TEST(ComputationStage, FailuresEndInTheirLineThePhaseAndTheManifest) {
  const Rig rig = Rig::standard();
  const Captures base = captures(rig, 10);
  struct Case {
    const char* name;
    uint32_t min_pairs;
    std::function<void(std::vector<CapturedPair>&)> change;
    std::string error;
  };
  // too_few_pairs asks for 11 of 10 pairs; no_pairs_at_all uses min_pairs 0, so its failure comes
  // from the image size check and not from the pair count.
  const Case cases[] = {
      {"too_few_pairs", 11, [](auto&) {},
       "Only 10 usable calibration poses, fewer than [calibration].min_pairs = 11: no deployable package is produced"},
      {"first_pair_without_width", 8, [](auto& p) { p[0].width = 0; }, "Invalid grayscale image size: 0 × 480"},
      {"one_corner_too_many", 8,
       [](auto& p) {
         // A 9x6 board gives 54 corners per eye; one more makes 55 on the right of the fourth pair
         // against 54 on its left.
         p[3].right_corners.push_back({1, 1});
       },
       "Calibration solve did not converge: the stereo corner count of every pose pair must match the chessboard "
       "pattern (the shape self-check failed before solving)"},
      {"no_pairs_at_all", 0, [](auto& p) { p.clear(); }, "Invalid grayscale image size: 0 × 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so no change leaks into the next case.
    auto pairs = base.pairs;
    c.change(pairs);
    ScratchDir tmp;
    ProgressLog progress;
    const auto out =
        run_computation_stage(progress.editor(), plan_for(rig, c.min_pairs), tmp.path(), 9, 6, pairs, base.records);
    ASSERT_EQ(out.form, ComputationOutcome::Form::failed);
    EXPECT_EQ(out.line, "calibration computation failed: " + c.error);
    EXPECT_EQ(progress.fields.phase, RunPhase::failed);
    EXPECT_EQ(progress.fields.message, out.line);
    const auto manifest = nlohmann::json::parse(orx::test::read_file(tmp.path() / kRunManifestName));
    EXPECT_EQ(manifest["status"], "compute_failed");
    EXPECT_EQ(manifest["line"], out.line);
    // The manifest lists all 10 records even when the pairs were cleared, because the records are
    // passed in unchanged.
    EXPECT_EQ(manifest["poses"].size(), base.records.size());
    // A failed computation leaves no package folder behind.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "calib"));
  }
}

// A failed computation whose manifest cannot be written either (its name taken by a folder no rename
// replaces) says so in its line and progress, instead of dropping the failed write.
TEST(ComputationStage, AManifestThatCouldNotBeWrittenIsSaidInTheLine) {
  const Rig rig = Rig::standard();
  const Captures base = captures(rig, 10);
  auto pairs = base.pairs;
  pairs[0].width = 0;
  ScratchDir tmp;
  // The child "taken" makes the directory at the manifest's path non-empty, so the manifest cannot
  // be written there.
  std::filesystem::create_directories(tmp.path() / kRunManifestName / "taken");
  ProgressLog progress;
  const auto out = run_computation_stage(progress.editor(), plan_for(rig, 8), tmp.path(), 9, 6, pairs, base.records);
  ASSERT_EQ(out.form, ComputationOutcome::Form::failed);
  // The manifest failure is appended in parentheses after the computation error, so the first
  // cause still leads the line.
  EXPECT_EQ(out.line,
            "calibration computation failed: Invalid grayscale image size: 0 \xC3\x97 480 (writing the run "
            "manifest failed: failed to write the run manifest " +
                (tmp.path() / kRunManifestName).string() + ": Is a directory)");
  EXPECT_EQ(progress.fields.phase, RunPhase::failed);
  EXPECT_EQ(progress.fields.message, out.line);
}

// A pose whose board collapses to a point makes OpenCV's fisheye fit fail; the stage then leaves one
// pose out at a time, beginning with the one the condition check names.
TEST(ComputationStage, LeavesOnePoseOutWhenTheSolveFails) {
  ::unsetenv(calib::kFakeSuccessEnv);
  const Rig rig = Rig::standard();
  Captures c = captures(rig, 10);
  // Zero-based index 6 is the seventh pose, reported as pose #7 near.p7.
  const std::size_t bad = 6;
  for (auto* eye : {&c.pairs[bad].left_corners, &c.pairs[bad].right_corners}) {
    // Every corner is pulled toward corner 22 to 1e-4 of its distance from it: a corner 100 px
    // away ends 0.01 px away, so the board shrinks to nearly a point in both eyes.
    const auto centre = (*eye)[22];
    for (auto& p : *eye)
      p = {centre.first + (p.first - centre.first) * 1e-4, centre.second + (p.second - centre.second) * 1e-4};
  }
  std::vector<calib::CalibrationPose> poses;
  for (const auto& p : c.pairs) poses.push_back({p.label, p.left_corners, p.right_corners, p.width, p.height});

  std::vector<std::string> notes;
  // Solving all 10 poses directly shows that the collapsed pose alone makes the solve fail.
  auto all = calib::solve_stereo_fisheye({poses, 9, 6, rig.spacing_mm}, notes);
  ASSERT_FALSE(all.ok()) << "the collapsed pose should make the whole solve fail";

  // With min_pairs 8 there is room to drop a pose: 10 minus 1 leaves 9, which is still at least 8.
  auto retried = solve_with_leave_one_out(poses, 9, 6, rig.spacing_mm, 8);
  ASSERT_TRUE(retried.ok()) << retried.error().text();
  EXPECT_EQ(retried->used.size(), 9u);
  ASSERT_FALSE(retried->notes.empty());
  EXPECT_EQ(retried->notes.back(),
            "dropped 1 pose (pose #7 near.p7): its corners make the extrinsics system ill-conditioned; the solve only "
            "succeeds after dropping it, and the remaining 9 poses take part in the solve");
  // The left focal length must land within 1 of the rig's ground truth once the bad pose is gone.
  EXPECT_NEAR(retried->fit.left.fx, rig.left.fx, 1.0);

  // With exactly min_pairs poses the first failure stands.
  auto no_retry = solve_with_leave_one_out(poses, 9, 6, rig.spacing_mm, 10);
  ASSERT_FALSE(no_retry.ok());
  EXPECT_EQ(no_retry.error().text(), all.error().text());

  ScratchDir tmp;
  ProgressLog progress;
  // The stage goes through the same retry: its line reports 9 poses and carries the drop note.
  const auto out = run_computation_stage(progress.editor(), plan_for(rig, 8), tmp.path(), 9, 6, c.pairs, c.records);
  ASSERT_EQ(out.form, ComputationOutcome::Form::completed) << out.line;
  EXPECT_NE(out.line.find(", 9 poses ("), std::string::npos) << out.line;
  EXPECT_NE(out.line.find("dropped 1 pose (pose #7 near.p7)"), std::string::npos) << out.line;
}

TEST(ComputationStage, EnteringNeedsTheRunToHoldTheArmAndProgressSteps) {
  // A fresh ArmOwnerState is IDLE with no run holding the arm, so entering is refused with
  // arm_busy and the state stays IDLE.
  ArmOwnerState arm;
  auto refused = enter_computation(arm);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(station_error_code(refused.error()), std::string("arm_busy"));
  EXPECT_EQ(describe_station_error(refused.error()),
            "cannot enter calibration computation right now: Calibrating: the arm is owned by the calibration run, so "
            "readings are paused (they resume when it finishes)");
  EXPECT_EQ(arm.state(), StationState::IDLE);

  // Once a run has claimed the arm, entering succeeds, moves the state to COMPUTING and logs that
  // the run keeps the arm.
  auto run = arm.claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(enter_computation(arm).ok());
  EXPECT_EQ(arm.state(), StationState::COMPUTING);
  const auto lines = arm.log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Calibration run: pose capture finished, entering the computation "
                               "stage (the arm is still owned by this calibration;",
                               0),
            0u);

  ProgressLog progress;
  // Marking the capture complete sets the computing phase, stores 12 as the usable count and
  // builds the message from it.
  mark_capture_complete(progress.editor(), 12);
  EXPECT_EQ(progress.fields.phase, RunPhase::computing);
  EXPECT_EQ(progress.fields.usable, 12u);
  EXPECT_EQ(progress.fields.message, "capture complete (12 pairs), computing calibration parameters...");
  // An insufficient run sets the failed phase and uses the caller's message word for word.
  mark_run_insufficient(progress.editor(), 3, "only 3 usable calibration poses");
  EXPECT_EQ(progress.fields.phase, RunPhase::failed);
  EXPECT_EQ(progress.fields.usable, 3u);
  EXPECT_EQ(progress.fields.message, "only 3 usable calibration poses");
}

}  // namespace
}  // namespace orx::station::runs
