// The calibration run with a scripted station and camera: every refusal and stop point of the loop ends
// in its line, phase, manifest (or none) and a single return to the safe pose; a complete run on rendered
// stereo pairs of a known rig solves, packages and starts the automatic upload; the run's owner resets,
// refuses a second start, and stops in every phase with the arm parked and the manifest written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "calib/package.h"
#include "station/runs/scripted_station.h"
#include "station/runs/calibration_run.h"
#include "station/runs/pose_capture.h"
#include "station/runs/run_loop.h"
#include "station/runs/run_manifest.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;
using testing::FlatBoards;
using testing::SceneCamera;
using testing::ScriptedStation;
using testing::VirtualClock;

constexpr const char* kStoppedLine =
    "Stopped by the operator: the result of this run is void (the captured images and manifest are kept for manual "
    "inspection)";

RunPlanEntry entry(const std::string& movement, const std::string& pose, uint32_t index, uint16_t c0) {
  RunPlanEntry e;
  e.movement = movement;
  e.pose = pose;
  e.index = index;
  e.counts = {c0, 2000, 2000, 2000, 2000, 1200};
  return e;
}

// Every wait of these tests on the run's thread: long enough for any machine, short of a hung CI.
constexpr std::chrono::milliseconds kRunBound{120'000};

// A run of `poses` plain poses of a 6x4 board, each still and in the middle of both eyes.
struct RunFixture {
  ScratchDir tmp;
  std::shared_ptr<ScriptedStation> station = std::make_shared<ScriptedStation>();
  std::filesystem::path output_root = tmp.path() / "out";
  ArmOwnerState owner;
  RunState* state = nullptr;  // the started run's, for the hooks on its thread
  std::unique_ptr<CalibrationRun> run;
  VirtualClock clock;
  RunPlan plan;
  bool with_camera = true;
  std::chrono::milliseconds arm_job_bound = kDefaultArmJobBound;
  std::function<bool()> station_gone = [] { return false; };
  testing::Scene scene;
  std::shared_ptr<SceneCamera> camera;

  explicit RunFixture(int poses = 3) {
    plan.calibration = {"6x4", 25.0, 2, 10.0, 50.0, 1.0};
    plan.settle = std::chrono::duration<double>(0.1);
    plan.move_speed = 300;
    plan.park_counts = {2048, 2048, 2048, 2048, 2048, 1200};
    for (int i = 1; i <= poses; ++i)
      plan.entries.push_back(entry("near", "p" + std::to_string(i), i, static_cast<uint16_t>(1000 + 10 * i)));
    static FlatBoards boards(6, 4, 30);
    scene = [](const Counts6& c, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
      return testing::same_pair(boards.at(300 + (c[0] - 1000), 240));
    };
  }

  RunPorts ports() {
    RunPorts p;
    p.station = [this]() -> std::shared_ptr<RunStation> { return station_gone() ? nullptr : station; };
    if (with_camera) {
      camera = std::make_shared<SceneCamera>(station, scene);
      p.camera = camera;
    }
    p.sleep = clock.sleep();
    p.arm_job_bound = arm_job_bound;
    return p;
  }

  // The owner, its body the calibration loop with the run's state kept for the hooks.
  void make_run() {
    run = std::make_unique<CalibrationRun>(output_root, [this](const RunPlan& p, const RunPorts& ports, RunState& s) {
      state = &s;
      station_run_thread_body(p, ports, s);
    });
  }
  Result<Done, RunStartRefused> start() {
    if (!run) make_run();
    auto claim = owner.claim(ArmOwnerKind::run, "start calibration");
    EXPECT_TRUE(claim.ok());
    return run->start(plan, std::move(*claim), ports());
  }
  // Starts the run and waits for it to end.
  void run_to_end() {
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(run->finish(kRunBound)) << "the run did not end";
  }

  RunResult result() { return run->last_result().value_or(RunResult{}); }
  std::optional<nlohmann::json> manifest() {
    const auto dir = result().run_dir;
    if (dir.empty() || !std::filesystem::exists(std::filesystem::path(dir) / kRunManifestName)) return std::nullopt;
    return nlohmann::json::parse(orx::test::read_file(std::filesystem::path(dir) / kRunManifestName));
  }
};

TEST(RunPattern, AcceptsTheFourSeparatorsAndExplainsEveryOtherText) {
  struct Case {
    std::string text;
    uint64_t cols, rows;
    std::string error;
  };
  const Case cases[] = {
      {" 8x6 ", 8, 6, ""},
      {"8X6", 8, 6, ""},
      {"8*6", 8, 6, ""},
      {"8\xC3\x97"
       "6",
       8, 6, ""},
      {"+8x6", 8, 6, ""},
      {"8 x 6", 8, 6, ""},
      {"8x6x2", 0, 0, "[calibration].pattern has a non-integer row count: '6x2' (should look like 8x6)"},
      {"x6", 0, 0, "[calibration].pattern has a non-integer column count: '' (should look like 8x6)"},
      {"+x6", 0, 0, "[calibration].pattern has a non-integer column count: '+' (should look like 8x6)"},
      {"-8x6", 0, 0, "[calibration].pattern has a non-integer column count: '-8' (should look like 8x6)"},
      {"8x", 0, 0, "[calibration].pattern has a non-integer row count: '' (should look like 8x6)"},
      {"99999999999999999999x6", 0, 0,
       "[calibration].pattern has a non-integer column count: '99999999999999999999' (should look like 8x6)"},
      {"1x6", 0, 0,
       "[calibration].pattern '1x6' does not form a chessboard: Invalid board pattern: inner corners must be at least "
       "2 columns \xC3\x97 2 rows, got 1 \xC3\x97 6"},
      {" 86 ", 0, 0, "[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got '86'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_run_pattern(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(*parsed, std::make_pair(c.cols, c.rows));
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(RunLoop, EveryRefusalAndStopPointEndsInItsLineAndManifest) {
  const StationError busy =
      StationError::busy("send the calibration pose", "Teaching: the arm is owned by teaching", ArmOwnerKind::teaching);
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    std::string line;                   // exact, or the start when it ends in "..."
    std::optional<std::string> status;  // manifest status, none when no manifest
    int ends;                           // returns to the safe pose by the run thread
    std::size_t records;                // pose records in the manifest
    int computations;
  };
  const std::string busy_text = describe_station_error(busy);
  // A run whose station is gone cannot have parked the arm, and its line says so.
  const std::string arm_not_returned =
      " (returning to the safe pose failed: the arm worker thread is unavailable, cannot return the arm to the safe "
      "pose: the station was replaced or closed)";
  const StationError arm_lost = StationError::arm_io(TransportError::closed());
  const Case cases[] = {
      {"empty_plan",
       [](RunFixture& f) { f.plan.entries.clear(); },
       "the run pose table is empty: there is not a single runnable pose (calibration not started)",
       {},
       1,
       0,
       0},
      {"empty_plan_before_pattern",
       [](RunFixture& f) {
         f.plan.entries.clear();
         f.plan.calibration.pattern = "86";
       },
       "the run pose table is empty: there is not a single runnable pose (calibration not started)",
       {},
       1,
       0,
       0},
      {"pattern",
       [](RunFixture& f) { f.plan.calibration.pattern = "86"; },
       "[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got '86'",
       {},
       1,
       0,
       0},
      {"no_camera",
       [](RunFixture& f) { f.with_camera = false; },
       "no camera link: a calibration run needs the left and right images to capture chessboard pictures (the camera "
       "is optional in general, but not for calibration)",
       {},
       1,
       0,
       0},
      {"root_not_creatable",
       [](RunFixture& f) {
         orx::test::write_file(f.tmp.path() / "file", "x");
         f.output_root = f.tmp.path() / "file" / "out";
       },
       "failed to create the run root ...",
       {},
       1,
       0,
       0},
      {"station_gone_before_a_move", [](RunFixture& f) { f.station_gone = [] { return true; }; },
       "the adapter is gone: the calibration run cannot continue (station replaced or closed)" + arm_not_returned,
       "failed", 0, 0, 0},
      {"move_refused_at_pose_3",
       [&](RunFixture& f) {
         f.station->refuse_move = [&](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n == 3) return busy;
           return std::nullopt;
         };
       },
       "pose near.p3: the joint move was not sent: " + busy_text, "failed", 1, 2, 0},
      {"stop_in_the_settle_wait_of_pose_3",
       [](RunFixture& f) {
         f.clock.on_sleep = [&f](auto) {
           if (f.station->moves.size() == 3) f.state->cancel = true;
         };
       },
       kStoppedLine, "cancelled", 1, 2, 0},
      {"stop_command_ends_the_run_itself",
       [](RunFixture& f) {
         f.clock.on_sleep = [&f](auto) {
           if (f.station->moves.size() == 2) {
             f.state->cancel = true;
             f.state->claim.take();  // the stop parks with it
           }
         };
       },
       kStoppedLine, "cancelled", 0, 1, 0},
      // A stop that has raised the cancel flag but not yet taken the claim: the refused move is the stop,
      // and the run parks the arm itself.
      {"a_move_refused_as_a_stop_begins",
       [&](RunFixture& f) {
         f.station->refuse_move = [&f, busy](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n != 2) return std::nullopt;
           f.state->cancel = true;
           return busy;
         };
       },
       kStoppedLine, "cancelled", 1, 1, 0},
      // The arm lost at pose 2 just as a stop comes: the run is stopped, and its manifest keeps the failed
      // move beside the one pose captured before it.
      {"the_arm_lost_just_before_a_stop",
       [&f_lost = arm_lost](RunFixture& f) {
         f.station->refuse_move = [&f, f_lost](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n != 2) return std::nullopt;
           f.state->cancel = true;
           return f_lost;
         };
       },
       kStoppedLine, "cancelled", 1, 2, 0},
      {"insufficient_pairs", [](RunFixture& f) { f.plan.calibration.min_pairs = 5; },
       "only 3 usable calibration poses, fewer than [calibration].min_pairs = 5: this run produces no calibration "
       "package (the captured images and manifest are kept in ...",
       "insufficient_pairs", 1, 3, 0},
      {"station_gone_before_the_computation",
       [](RunFixture& f) { f.station_gone = [&f] { return f.camera && f.camera->grabs >= 6; }; },
       "the adapter is gone: the calibration run cannot enter the computation" + arm_not_returned, "failed", 0, 3, 0},
      {"computation_refused", [&](RunFixture& f) { f.station->refuse_computation = busy; },
       "failed to enter calibration computation: " + busy_text, "failed", 1, 3, 1},
      // Nothing thrown on the run thread ends the program: the run fails with the exception's text, its
      // manifest says so, and the arm still goes back to the safe pose.
      {"an_exception_from_the_station",
       [](RunFixture& f) {
         f.station->refuse_move = [](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n == 2) throw std::runtime_error("injected fault");
           return std::nullopt;
         };
       },
       "the calibration run stopped on an unexpected error: injected fault", "failed", 1, 1, 0},
      {"out_of_memory_in_the_camera",
       [](RunFixture& f) {
         f.scene = [](const Counts6& c, int grab) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
           if (grab == 3) throw std::bad_alloc();
           return testing::same_pair(testing::boards().at(300 + (c[0] - 1000), 240));
         };
       },
       "the calibration run stopped on an unexpected error: std::bad_alloc", "failed", 1, 1, 0},
      {"three_unconfirmed_moves_in_a_row", [](RunFixture& f) { f.station->unconfirmed = "no answer"; },
       "pose near.p3: 3 joint moves in a row were not confirmed by the arm, so the run stops rather than capture at "
       "positions nobody confirmed (last: no answer)",
       "failed", 1, 2, 0},
      // An unplugged camera ends the run with its failure instead of failing pose after pose.
      {"camera_unplugged_at_pose_2",
       [](RunFixture& f) {
         f.scene = [&f](const Counts6& c, int grab) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
           if (grab >= 3) {
             f.camera->lost = "camera removed";
             return fail(std::string("left eye pane unavailable: the live session's capture has stopped"));
           }
           return testing::same_pair(testing::boards().at(300 + (c[0] - 1000), 240));
         };
       },
       "pose near.p2: the camera stopped delivering images, so the run cannot go on: camera removed", "failed", 1, 1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    c.setup(f);
    f.run_to_end();
    const RunResult r = f.result();
    if (c.line.size() > 3 && c.line.compare(c.line.size() - 3, 3, "...") == 0)
      EXPECT_EQ(r.line.rfind(c.line.substr(0, c.line.size() - 3), 0), 0u) << r.line;
    else
      EXPECT_EQ(r.line, c.line);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.package_dir.empty());
    const RunProgress p = f.run->progress();
    EXPECT_EQ(p.phase, RunPhase::failed);
    EXPECT_EQ(p.message, r.line);
    EXPECT_FALSE(f.run->running());
    EXPECT_EQ(f.station->ends, c.ends);
    EXPECT_EQ(f.station->computations, c.computations);
    EXPECT_EQ(f.station->uploads, 0);
    const auto manifest = f.manifest();
    ASSERT_EQ(manifest.has_value(), c.status.has_value());
    if (manifest) {
      EXPECT_EQ((*manifest)["status"], *c.status);
      EXPECT_EQ((*manifest)["poses"].size(), c.records);
      // The manifest is written before the arm goes back: it carries the run's own line, the result adds
      // how the return went.
      const std::string run_line = r.line.substr(0, r.line.find(" (returning to the safe pose failed"));
      EXPECT_EQ((*manifest)["line"], c.status == "cancelled" ? std::string(kCancelledLine) : run_line);
      if (std::string(c.name) == "the_arm_lost_just_before_a_stop" && (*manifest)["poses"].size() == 2) {
        const auto& lost = (*manifest)["poses"][1];
        EXPECT_EQ(lost["label"], "near.p2");
        EXPECT_EQ(lost["status"], "failed");
        EXPECT_EQ(lost["reason"], "the joint move was not sent: " + describe_station_error(arm_lost)) << lost.dump();
      }
    }
  }
}

TEST(RunLoop, PoseStatusesCountersAndTheFolderOfARunThatContinuesPastAFailedPose) {
  RunFixture f(4);
  f.plan.calibration.min_pairs = 9;
  static FlatBoards boards(6, 4, 30);
  const auto blank = testing::blank_jpeg(640, 480);
  f.scene = [&](const Counts6& c, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
    if (c[0] == 1020) return testing::same_pair(blank);  // pose 2 never shows the board
    return testing::same_pair(boards.at(300 + (c[0] - 1000), 240));
  };
  std::vector<std::string> at_move;  // the progress as each move is sent
  f.station->refuse_move = [&](const testing::Move&, std::size_t) -> std::optional<StationError> {
    const RunProgress p = f.run->progress();
    at_move.push_back(fmt::format("{} / {}: {} / moving {}", p.message, p.label, p.statuses.at(p.label),
                                  p.phase == RunPhase::moving));
    return std::nullopt;
  };
  f.run_to_end();
  EXPECT_EQ(at_move, (std::vector<std::string>{"Pose 1/4 - near.p1 / near.p1: Moving / moving true",
                                               "Pose 2/4 - near.p2 / near.p2: Moving / moving true",
                                               "Pose 3/4 - near.p3 / near.p3: Moving / moving true",
                                               "Pose 4/4 - near.p4 / near.p4: Moving / moving true"}));
  const RunProgress p = f.run->progress();
  EXPECT_EQ(p.captured, 3u);
  EXPECT_EQ(p.failed, 1u);
  EXPECT_EQ(p.total, 4u);
  EXPECT_EQ(p.index, 4u);
  EXPECT_EQ(p.label, "near.p4");
  ASSERT_EQ(p.statuses.size(), 4u);
  EXPECT_EQ(p.statuses.at("near.p1"), "Captured (24x24)");
  EXPECT_EQ(p.statuses.at("near.p2").rfind("Failed: no complete chessboard in 5 consecutive attempts (last: ", 0), 0u)
      << p.statuses.at("near.p2");
  EXPECT_EQ(p.statuses.at("near.p4"), "Captured (24x24)");
  const RunResult r = f.result();
  EXPECT_EQ(r.captured, 3u);
  EXPECT_EQ(r.total, 4u);
  EXPECT_EQ(r.usable, 3u);
  EXPECT_GT(r.finished_unix_s, 1700000000u);
  EXPECT_EQ(std::filesystem::path(r.run_dir).parent_path(), f.output_root);

  const auto manifest = f.manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["status"], "insufficient_pairs");
  const auto& poses = (*manifest)["poses"];
  ASSERT_EQ(poses.size(), 4u);
  EXPECT_EQ(poses[1]["status"], "failed");
  EXPECT_EQ(poses[1]["index"], 2);
  EXPECT_EQ(poses[2]["status"], "captured");
  EXPECT_EQ(poses[2]["left"], "near-p3_left.jpg");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(r.run_dir) / "near-p3_right.jpg"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r.run_dir) / "near-p2_left.jpg"));
  // Every move went at the plan's speed to the taught counts.
  ASSERT_EQ(f.station->moves.size(), 4u);
  EXPECT_EQ(f.station->moves[1].label, "near.p2");
  EXPECT_EQ(f.station->moves[1].speed, 300);
  EXPECT_EQ(f.station->moves[1].counts[0], 1020);
}

// A move after which the arm reads a joint off its target did not bring the arm to the pose: the pose
// fails instead of keeping a pair under counts the arm never stood at, and the run goes on (two such
// moves apart are not three in a row). A move the arm could not confirm for want of a fresh reading is
// still captured.
TEST(RunLoop, APoseTheArmReadsOffTargetIsFailedNotCaptured) {
  RunFixture f(5);
  f.plan.calibration.min_pairs = 9;
  const std::string off = "after the move the arm reads off its targets beyond the tolerance band: axis 1 at 2048";
  f.station->amend_report = [&](JointMoveReport& r, std::size_t number) {
    if (number == 2 || number == 4) {
      r.unconfirmed = off;
      r.off_target = true;
    } else if (number == 3) {
      r.unconfirmed = "the position cache did not refresh";
      r.cache_not_refreshed = true;
    }
  };
  f.run_to_end();
  const RunProgress p = f.run->progress();
  EXPECT_EQ(p.captured, 3u);
  EXPECT_EQ(p.failed, 2u);
  const std::string failed = "Failed: the arm did not reach this pose, so no pair is taken at it: " + off;
  EXPECT_EQ(p.statuses.at("near.p2"), failed);
  EXPECT_EQ(p.statuses.at("near.p3"), "Captured (24x24)");
  EXPECT_EQ(p.statuses.at("near.p4"), failed);
  const RunResult r = f.result();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r.run_dir) / "near-p2_left.jpg"));
  const auto manifest = f.manifest();
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["status"], "insufficient_pairs");
  const auto& poses = (*manifest)["poses"];
  ASSERT_EQ(poses.size(), 5u);
  for (int i : {1, 3}) {
    EXPECT_EQ(poses[i]["status"], "failed") << poses[i].dump();
    EXPECT_EQ(poses[i]["applied"], nlohmann::json::array()) << poses[i].dump();
    EXPECT_EQ("Failed: " + poses[i]["reason"].get<std::string>(), failed);
  }
  EXPECT_EQ(poses[2]["status"], "captured");
  EXPECT_EQ(poses[2]["arrival_unconfirmed"], "the position cache did not refresh");
}

// An arm whose servos all answer but none moves leaves its position cache unchanged, which alone tells
// nothing; the view does. A move only the cache could not confirm whose view repeats the last pose
// captured is a doubted move: its pair is not kept, and three in a row stop the run. A capture that fails
// in between (a board the detector misses now and then) changes nothing of that. A view that moves again
// clears the count; moves the arm confirmed are never judged by the view.
TEST(RunLoop, AnArmThatStandsStillIsAStoppedArm) {
  struct Case {
    const char* name;
    bool cache_not_refreshed;
    std::function<double(const Counts6&)> board_x;  // where the board stands in the image at these counts
    std::vector<std::string> statuses;              // p1.. in order; "S" the same-view failure, "F" no board
    std::string line;                               // the start of the run's line
    std::size_t moves;
    std::function<bool(const Counts6&)> hidden = [](const Counts6&) { return false; };  // no board seen
  };
  const std::string still = "Failed: " + same_view_text();
  const std::string no_board = "Failed: no complete chessboard in ";
  const Case cases[] = {
      {"every_servo_stalled",
       true,
       [](const Counts6&) { return 300.0; },
       {"Captured (24x24)", "S", "S", "S"},
       "pose near.p4: 3 joint moves in a row were not confirmed by the arm, so the run stops rather than capture at "
       "positions nobody confirmed (last: " +
           same_view_text() + ")",
       4},
      {"a_view_that_moves_again_clears_the_count",
       true,
       [](const Counts6& c) { return c[0] < 1040 ? 300.0 : 340.0; },
       {"Captured (24x24)", "S", "S", "Captured (24x24)", "S", "S"},
       "only 2 usable calibration poses, fewer than [calibration].min_pairs = 3",
       6},
      {"a_failed_capture_between_keeps_the_view",
       true,
       [](const Counts6&) { return 300.0; },
       {"Captured (24x24)", "F", "S", "F", "S", "S"},
       "pose near.p6: 3 joint moves in a row were not confirmed by the arm, so the run stops rather than capture at "
       "positions nobody confirmed (last: " +
           same_view_text() + ")",
       6,
       [](const Counts6& c) { return c[0] == 1020 || c[0] == 1040; }},
      {"confirmed_moves_keep_one_view",
       false,
       [](const Counts6&) { return 300.0; },
       {"Captured (24x24)", "Captured (24x24)", "Captured (24x24)", "Captured (24x24)", "Captured (24x24)",
        "Captured (24x24)"},
       "",
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(6);
    f.plan.calibration.min_pairs = 3;
    if (c.cache_not_refreshed) {
      f.station->unconfirmed = "the position cache did not refresh";
      f.station->cache_not_refreshed = true;
    }
    f.scene = [&c](const Counts6& counts, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
      if (c.hidden(counts)) return testing::same_pair(testing::blank_jpeg(640, 480));
      return testing::same_pair(testing::boards().at(c.board_x(counts), 240));
    };
    f.run_to_end();
    EXPECT_EQ(f.station->moves.size(), c.moves);
    const RunProgress p = f.run->progress();
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const std::string label = "near.p" + std::to_string(i + 1);
      if (c.statuses[i] == "F") {
        EXPECT_EQ(p.statuses.at(label).rfind(no_board, 0), 0u) << label << ": " << p.statuses.at(label);
        continue;
      }
      EXPECT_EQ(p.statuses.at(label), c.statuses[i] == "S" ? still : c.statuses[i]) << label;
      if (c.statuses[i] == "S") {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(f.result().run_dir) /
                                             ("near-p" + std::to_string(i + 1) + "_left.jpg")));
      }
    }
    const RunResult r = f.result();
    EXPECT_EQ(r.line.rfind(c.line, 0), 0u) << r.line;
    if (c.cache_not_refreshed) {
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r.run_dir) / "calib"));
    }
    EXPECT_EQ(f.station->ends, 1);
  }
}

// Ten poses of the rig, rendered in both eyes: a real solve behind the run.
struct RigScene {
  calib::testing::Rig rig = calib::testing::Rig::standard();
  std::vector<calib::testing::BoardPose> poses = rig.spread_poses(10);
  std::map<int, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> images;
  const std::pair<std::vector<uint8_t>, std::vector<uint8_t>>& at(int i) {
    auto found = images.find(i);
    if (found == images.end())
      found = images
                  .emplace(i, std::make_pair(calib::testing::encode_jpeg(rig.render(poses[i], false)),
                                             calib::testing::encode_jpeg(rig.render(poses[i], true))))
                  .first;
    return found->second;
  }
};

TEST(RunLoop, ACompleteRunPackagesTheRigReturnsToTheSafePoseAndStartsTheUpload) {
  ::unsetenv(calib::kFakeSuccessEnv);
  static RigScene rig;
  struct Case {
    const char* name;
    bool auto_upload;
    std::optional<std::string> refuse_end, refuse_upload;
    int uploads;
    std::string last_log;
    bool frozen_cache = false;  // every move: arrival not confirmed, the arm's position cache did not refresh
  };
  const Case cases[] = {
      {"upload_started",
       true,
       {},
       {},
       1,
       "Automatic upload is on: wrap-up done, starting to upload the calibration package to the board and load it"},
      {"upload_refused",
       true,
       {},
       "deploy_unavailable: no board transport",
       1,
       "automatic upload did not start: deploy_unavailable: no board transport"},
      {"no_upload_without_the_flag", false, {}, {}, 0, ""},
      {"no_upload_after_a_failed_return", true, "the arm worker is gone", {}, 0, ""},
      {"arrival_never_confirmed_by_a_frozen_cache", false, {}, {}, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(10);
    f.plan.calibration = {"9x6", rig.rig.spacing_mm, 8, 10.0, 50.0, 1.0};
    f.plan.auto_upload = c.auto_upload;
    if (c.refuse_end) f.station->refuse_end = StationError::internal(*c.refuse_end);
    f.station->refuse_upload = c.refuse_upload;
    if (c.frozen_cache) {
      f.station->unconfirmed = "the position cache did not refresh";
      f.station->cache_not_refreshed = true;
    }
    f.scene = [](const Counts6& counts, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
      const auto& pair = rig.at((counts[0] - 1000) / 10 - 1);
      return std::make_pair(testing::jpeg_eye(pair.first), testing::jpeg_eye(pair.second));
    };
    f.run_to_end();
    const RunResult r = f.result();
    // A run whose own park failed is no success: the arm is not known to be back.
    EXPECT_EQ(r.ok, !c.refuse_end) << r.line;
    EXPECT_EQ(r.line.rfind("Calibration complete: reprojection RMS ", 0), 0u) << r.line;
    EXPECT_EQ(r.package_dir, (std::filesystem::path(r.run_dir) / "calib").string());
    EXPECT_EQ(r.usable, 10u);
    EXPECT_EQ(f.station->computations, 1);
    EXPECT_EQ(f.station->ends, 1);
    EXPECT_EQ(f.station->uploads, c.uploads);
    EXPECT_EQ(f.station->log.empty() ? std::string() : f.station->log.back(), c.last_log);
    const RunProgress p = f.run->progress();
    EXPECT_EQ(p.phase, c.refuse_end ? RunPhase::failed : RunPhase::finished);
    EXPECT_EQ(p.message, r.line);
    if (c.refuse_end) {
      const std::string failed =
          " (returning to the safe pose failed: " + describe_station_error(StationError::internal(*c.refuse_end)) + ")";
      EXPECT_EQ(r.line.substr(r.line.size() - std::min(r.line.size(), failed.size())), failed) << r.line;
    }
    const auto manifest = f.manifest();
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["status"], "succeeded");
    EXPECT_EQ((*manifest)["poses"].size(), 10u);
    for (const auto& pose : (*manifest)["poses"]) {
      if (c.frozen_cache)
        EXPECT_EQ(pose.value("arrival_unconfirmed", ""), "the position cache did not refresh") << pose.dump();
      else
        EXPECT_FALSE(pose.contains("arrival_unconfirmed")) << pose.dump();
    }
    const auto report =
        nlohmann::json::parse(orx::test::read_file(std::filesystem::path(r.package_dir) / "quality_report.json"));
    EXPECT_NEAR(report["baseline_mm"].get<double>(), 50.0, 0.5);
  }
}

// A latch the run's thread waits on with a bound, so that a test that fails to open it fails instead of
// hanging.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard held(mutex);
      open = true;
    }
    changed.notify_all();
  }
  bool wait() {
    std::unique_lock held(mutex);
    return changed.wait_for(held, kRunBound, [this] { return open; });
  }
};

// A run whose manifest cannot be written (its name taken by a folder no rename replaces) says so in the
// line it publishes, which the station shows after the run, and no line says the manifest is kept: every
// ending that writes a manifest, the stop's included (the computation's own failure: ComputationStage).
TEST(RunLoop, AManifestThatCouldNotBeWrittenIsSaidInTheResult) {
  ::unsetenv(calib::kFakeSuccessEnv);
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    std::string line;  // the start of the line, up to " (writing ..." or the manifest's part
    bool stop_at_pose_2 = false;
  };
  const Case cases[] = {
      {"insufficient_pairs", [](RunFixture& f) { f.plan.calibration.min_pairs = 10; },
       "only 3 usable calibration poses, fewer than [calibration].min_pairs = 10: this run produces no calibration "
       "package (the captured images are kept in {dir} so they can be inspected manually and the run repeated; "
       "writing the run manifest failed: "},
      // Three poses of one board solve to a calibration that fails its quality gates.
      {"quality_gate_failed", [](RunFixture&) {}, "calibration did not pass the quality gate: "},
      {"failed",
       [](RunFixture& f) {
         f.station->refuse_move = [](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n == 2) return StationError::internal("the arm worker stopped");
           return std::nullopt;
         };
       },
       "pose near.p2: the joint move was not sent: "},
      {"stopped", [](RunFixture&) {},
       "Stopped by the operator: the result of this run is void (the captured images "
       "are kept for manual inspection; writing the run manifest failed: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(3);
    c.setup(f);
    Gate at_pose_2, resume;
    std::string run_dir;
    f.station->amend_report = [&](JointMoveReport&, std::size_t number) {
      if (number != 1) return;
      // The run's folder exists once it moves: its manifest's name is taken now.
      run_dir = read_progress(*f.state).run_dir;
      std::filesystem::create_directories(std::filesystem::path(run_dir) / kRunManifestName / "taken");
    };
    if (c.stop_at_pose_2)
      f.scene = [&, scene = f.scene](const Counts6& counts, int grab) {
        if (grab == 3) {
          at_pose_2.release();
          EXPECT_TRUE(resume.wait());
        }
        return scene(counts, grab);
      };
    ASSERT_TRUE(f.start().ok());
    std::optional<RunStopped> stopped;
    if (c.stop_at_pose_2) {
      ASSERT_TRUE(at_pose_2.wait());
      f.station->on_end = [&] { resume.release(); };
      stopped = f.run->stop();
      EXPECT_TRUE(stopped->wrote_cancelled);
    }
    ASSERT_TRUE(f.run->finish(kRunBound));
    const std::string manifest = (std::filesystem::path(run_dir) / kRunManifestName).string();
    const std::string failure = "failed to write the run manifest " + manifest + ": Is a directory";
    std::string line = c.line;
    if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, run_dir);
    const RunResult r = f.result();
    EXPECT_EQ(r.line.rfind(line, 0), 0u) << r.line;
    EXPECT_NE(r.line.find("writing the run manifest failed: " + failure), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("manifest are kept"), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("manifest is kept"), std::string::npos) << r.line;
    // What the station shows after the run: the progress line is the result's.
    EXPECT_EQ(f.run->progress().message, r.line);
    if (stopped) {
      EXPECT_EQ(stopped->manifest_failure, failure);
    }
  }
}

// The run's folder fills up at the second pose (a file-size limit on this process makes every write past
// its first KiB fail, as a full disk fails it): the poses whose images could not be written fail with the
// write's reason and their files are gone, and the manifest that could not be written either is said in
// the line, which keeps only the images it names.
TEST(RunLoop, AFolderThatFillsUpFailsItsPosesAndSaysTheManifestIsMissing) {
  struct FileSizeLimit {
    rlimit before{};
    struct sigaction xfsz_before {};
    bool set = false;
    void limit(rlim_t bytes) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &xfsz_before), 0);
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
      rlimit small = before;
      small.rlim_cur = bytes;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      set = true;
    }
    void restore() {
      if (!std::exchange(set, false)) return;
      ::setrlimit(RLIMIT_FSIZE, &before);
      ::sigaction(SIGXFSZ, &xfsz_before, nullptr);
    }
    ~FileSizeLimit() { restore(); }
  } full;
  RunFixture f(3);
  f.station->amend_report = [&](JointMoveReport&, std::size_t number) {
    if (number == 2) full.limit(1024);
  };
  f.run_to_end();
  full.restore();
  const RunResult r = f.result();
  const RunProgress p = f.run->progress();
  EXPECT_EQ(p.statuses.at("near.p1"), "Captured (24x24)");
  for (const char* label : {"near.p2", "near.p3"}) {
    const std::string name = std::string(label).replace(4, 1, "-");
    const std::string left = (std::filesystem::path(r.run_dir) / (name + "_left.jpg")).string();
    EXPECT_EQ(p.statuses.at(label), "Failed: image write failed " + left + ": File too large") << label;
    EXPECT_FALSE(std::filesystem::exists(left)) << left;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r.run_dir) / kRunManifestName));
  EXPECT_EQ(r.line,
            "only 1 usable calibration poses, fewer than [calibration].min_pairs = 2: this run produces no calibration "
            "package (the captured images are kept in " +
                r.run_dir +
                " so they can be inspected manually and the run repeated; writing the run manifest failed: failed to "
                "write the run manifest " +
                (std::filesystem::path(r.run_dir) / kRunManifestName).string() + ": File too large)");
  EXPECT_EQ(p.message, r.line);
}

TEST(CalibrationRunOwner, AStartResetsWhatTheLastRunLeftAndASecondStartIsRefused) {
  RunFixture f(3);
  f.make_run();
  RunResult old;
  old.line = "old";
  old.run_dir = "old-dir";
  old.ok = true;
  f.run->restore_result(old);
  ASSERT_TRUE(f.run->last_result());
  // The new run is held at its first camera grab: it has moved to its first pose and made its folder.
  Gate grabbing, resume;
  f.scene = [&, scene = f.scene](const Counts6& c, int grab) {
    if (grab == 1) {
      grabbing.release();
      EXPECT_TRUE(resume.wait());
    }
    return scene(c, grab);
  };
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(grabbing.wait());
  EXPECT_TRUE(f.run->running());
  EXPECT_FALSE(f.run->last_result()) << f.run->last_result()->line;
  const RunProgress p = f.run->progress();
  EXPECT_EQ(p.phase, RunPhase::capturing);
  EXPECT_EQ(p.total, 3u);
  EXPECT_EQ(p.label, "near.p1");
  EXPECT_EQ(p.captured, 0u);
  EXPECT_EQ(std::filesystem::path(p.run_dir).parent_path(), f.output_root);

  // A second start while it goes: refused, with its claim handed back to the caller still held.
  ArmOwnerState other;
  auto claim = other.claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(claim.ok());
  auto again = f.run->start(f.plan, std::move(*claim), f.ports());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().why, RunStartRefused::Why::running);
  EXPECT_TRUE(again.error().claim.held());

  resume.release();
  ASSERT_TRUE(f.run->finish(kRunBound));
  EXPECT_FALSE(f.run->running());
  EXPECT_EQ(f.station->ends, 1);
  EXPECT_EQ(f.owner.current_owner(), std::nullopt);  // the park ended the run's claim
  // An ended run is joined by the next start, which runs in a folder of its own.
  const std::string first_dir = f.result().run_dir;
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(f.run->finish(kRunBound));
  EXPECT_NE(f.result().run_dir, first_dir);
  EXPECT_EQ(f.station->ends, 2);
}

// A stop parks the arm in whatever phase the run is in, once, and the run ends with its manifest: a
// stop in a pose cancels it; a stop in the computation waits for it within the bound and the run keeps
// its own result; a computation that outlasts the bound is recorded as cancelled before the stop answers.
TEST(CalibrationRunOwner, AStopParksInEveryPhaseAndTheRunEndsWithItsManifest) {
  ::unsetenv(calib::kFakeSuccessEnv);
  struct Case {
    const char* name;
    bool in_computation;
    std::chrono::milliseconds bound;
    bool ended;
    bool cancelled_by_stop;
    const char* manifest_status;  // as the stop returns; none: the computation's own ending
    bool result_cancelled;
  };
  const Case cases[] = {
      {"in_a_pose", false, kRunBound, true, false, "cancelled", true},
      {"in_the_computation", true, kRunBound, true, false, nullptr, false},
      {"computation_outlasts_the_bound", true, std::chrono::milliseconds(0), false, true, "cancelled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f(3);
    Gate held_in, resume;
    // In the computation the run is held behind its progress lock, taken here, until the stop has
    // parked (or, past the bound, until the stop has answered).
    std::optional<base::Guarded<RunProgress>::Guard> computing;
    if (c.in_computation) {
      // Three poses of one board cannot solve: the computation ends quickly once let go.
      f.station->on_computation = [&] {
        held_in.release();
        EXPECT_TRUE(resume.wait());
      };
      f.station->on_end = [&] {
        if (c.ended) computing.reset();
      };
    } else {
      f.scene = [&, scene = f.scene](const Counts6& counts, int grab) {
        if (grab == 3) {
          held_in.release();
          EXPECT_TRUE(resume.wait());
        }
        return scene(counts, grab);
      };
      f.station->on_end = [&] { resume.release(); };
    }
    ASSERT_TRUE(f.start().ok());
    ASSERT_TRUE(held_in.wait());
    const std::string run_dir = f.run->progress().run_dir;
    ASSERT_FALSE(run_dir.empty());
    if (c.in_computation) {
      computing.emplace(f.state->progress.lock());
      resume.release();
    }
    const RunStopped stopped = f.run->stop(c.bound);
    EXPECT_TRUE(stopped.was_running);
    EXPECT_TRUE(stopped.parked_by_stop);
    ASSERT_TRUE(stopped.park);
    EXPECT_TRUE(stopped.park->confirmed());
    EXPECT_EQ(stopped.ended, c.ended);
    EXPECT_EQ(stopped.cancelled_by_stop, c.cancelled_by_stop);
    EXPECT_EQ(f.station->ends, 1);
    EXPECT_EQ(f.owner.current_owner(), std::nullopt);
    // The manifest is on disk when the stop answers, whatever the run does next.
    const auto path = std::filesystem::path(run_dir) / kRunManifestName;
    ASSERT_TRUE(std::filesystem::exists(path));
    const nlohmann::json manifest = nlohmann::json::parse(orx::test::read_file(path));
    const std::string status = manifest["status"];
    if (c.manifest_status) {
      EXPECT_EQ(status, c.manifest_status);
      // A stopped run's manifest says where the arm went: parked and confirmed here.
      EXPECT_EQ(manifest.value("arm", ""), "parked") << manifest.dump(1);
      EXPECT_EQ(manifest.value("arm_reason", "x"), "");
    } else {
      EXPECT_NE(status, "cancelled");
      EXPECT_FALSE(manifest.contains("arm"));
    }

    computing.reset();
    resume.release();
    ASSERT_TRUE(f.run->finish(kRunBound));
    EXPECT_EQ(f.result().cancelled, c.result_cancelled);
    if (c.result_cancelled) {
      EXPECT_EQ(f.result().line, kStoppedLine);
    }
    // The run's own ending after a stop that gave up waiting does not replace the stop's record.
    EXPECT_EQ(nlohmann::json::parse(orx::test::read_file(path))["status"], status);
    EXPECT_EQ(f.station->ends, 1);
  }
}

// A move that does not end within the arm's own bound (the frames went out, the arm never finishes):
// the stop gives up on it after that bound, parks nothing, and writes the run's manifest as cancelled with
// the poses recorded so far; once the move ends, the run parks by itself and leaves that record as it is.
TEST(CalibrationRunOwner, AStopWritesTheManifestOfARunStuckInAMove) {
  RunFixture f(3);
  f.arm_job_bound = std::chrono::milliseconds(50);
  Gate in_move, resume;
  f.station->refuse_move = [&](const testing::Move&, std::size_t number) -> std::optional<StationError> {
    if (number == 2) {
      in_move.release();
      EXPECT_TRUE(resume.wait());
    }
    return std::nullopt;
  };
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(in_move.wait());
  const std::string run_dir = f.run->progress().run_dir;
  const RunStopped stopped = f.run->stop();
  EXPECT_TRUE(stopped.was_running);
  EXPECT_TRUE(stopped.arm_stuck);
  EXPECT_FALSE(stopped.parked_by_stop);
  EXPECT_FALSE(stopped.park);
  EXPECT_FALSE(stopped.ended);
  EXPECT_TRUE(stopped.cancelled_by_stop);
  EXPECT_EQ(f.station->ends, 0);
  const auto path = std::filesystem::path(run_dir) / kRunManifestName;
  ASSERT_TRUE(std::filesystem::exists(path));
  const auto manifest = nlohmann::json::parse(orx::test::read_file(path));
  EXPECT_EQ(manifest["status"], "cancelled");
  EXPECT_EQ(manifest["line"], "Stopped by the operator");
  // Nobody parked: the manifest does not let "cancelled" pass for an arm put away.
  EXPECT_EQ(manifest.value("arm", ""), "not_returned") << manifest.dump(1);
  EXPECT_NE(manifest.value("arm_reason", ""), "");
  ASSERT_EQ(manifest["poses"].size(), 1u);
  EXPECT_EQ(manifest["poses"][0]["label"], "near.p1");

  resume.release();
  ASSERT_TRUE(f.run->finish(kRunBound));
  EXPECT_EQ(f.station->ends, 1);
  EXPECT_TRUE(f.result().cancelled);
  EXPECT_EQ(nlohmann::json::parse(orx::test::read_file(path)), manifest);
}

// Dropping the owner while its run goes stops it (the arm parked) and joins the thread: nothing is left
// running against a station that is going away.
// Whatever a start throws once it has taken the claim and begun the run, the claim goes back to the
// caller and the run is not left going: a later start runs.
TEST(CalibrationRunOwner, AStartThatThrowsHandsTheClaimBackAndLeavesNoRunGoing) {
  // A sleep port whose copy fails, as a copy that runs out of memory does, once it is armed.
  struct CopyFails {
    std::shared_ptr<bool> armed;
    RunSleep sleep;
    CopyFails(std::shared_ptr<bool> a, RunSleep s) : armed(std::move(a)), sleep(std::move(s)) {}
    CopyFails(const CopyFails& other) : armed(other.armed), sleep(other.sleep) {
      if (*armed) throw std::runtime_error("no memory for the port");
    }
    CopyFails(CopyFails&&) = default;
    void operator()(std::chrono::nanoseconds d) const { sleep(d); }
  };
  RunFixture f;
  f.make_run();
  auto armed = std::make_shared<bool>(false);
  RunPorts ports = f.ports();
  ports.sleep = CopyFails(armed, ports.sleep);
  *armed = true;
  auto claim = f.owner.claim(ArmOwnerKind::run, "start calibration");
  ASSERT_TRUE(claim.ok());
  std::optional<Result<Done, RunStartRefused>> started;
  try {
    started.emplace(f.run->start(f.plan, std::move(*claim), std::move(ports)));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the start threw: " << e.what();
  }
  EXPECT_FALSE(f.run->running());
  EXPECT_EQ(f.run->progress().phase, RunPhase::idle);
  if (started) {
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().why, RunStartRefused::Why::thread);
    EXPECT_EQ(started->error().text, "the calibration run could not be started: no memory for the port");
    EXPECT_TRUE(started->error().claim.held());
    started->error().claim.hand_back({});
  }
  *armed = false;
  f.run_to_end();  // a later start runs, in a folder of its own
  EXPECT_FALSE(f.result().run_dir.empty()) << f.result().line;
}

TEST(CalibrationRunOwner, TheDestructorParksAndJoins) {
  RunFixture f(3);
  Gate grabbing;
  std::atomic<bool> body_ended{false};
  f.scene = [&, scene = f.scene](const Counts6& c, int grab) {
    if (grab == 1) grabbing.release();
    return scene(c, grab);
  };
  // The run waits in its settle for the stop's park.
  Gate parked;
  f.station->on_end = [&] { parked.release(); };
  f.clock.on_sleep = [&](auto) {
    if (f.camera && f.camera->grabs >= 1 && !f.state->cancel.load()) {
      EXPECT_TRUE(parked.wait());
    }
  };
  f.run = std::make_unique<CalibrationRun>(f.output_root, [&](const RunPlan& p, const RunPorts& ports, RunState& s) {
    f.state = &s;
    station_run_thread_body(p, ports, s);
    body_ended = true;
  });
  ASSERT_TRUE(f.start().ok());
  ASSERT_TRUE(grabbing.wait());
  const std::string run_dir = f.run->progress().run_dir;
  f.run.reset();
  EXPECT_TRUE(body_ended.load());
  EXPECT_EQ(f.station->ends, 1);
  EXPECT_EQ(f.owner.current_owner(), std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(orx::test::read_file(std::filesystem::path(run_dir) / kRunManifestName))["status"],
            "cancelled");
}

}  // namespace
}  // namespace orx::station::runs
