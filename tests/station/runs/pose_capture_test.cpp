// The capture step at one pose with a scripted camera and a virtual clock: a still board is kept on its
// second detection, failures use the retry ladder or the re-check limit and leave no images, a stop
// ends the pose inside a wait; plus the pitch, shift and wait helpers.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <limits>

#include "station/runs/scripted_station.h"
#include "station/runs/pose_capture.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;
using testing::boards;
using testing::FlatBoards;
using testing::SceneCamera;
using testing::ScriptedStation;
using testing::VirtualClock;

// One pose, near.center, with a 6x4 board, a 0.1 s settle and a 40 ms move estimate. It is
// captured against a scripted station and a virtual clock whose sleeps record the progress
// message.
struct CaptureFixture {
  ScratchDir tmp;
  std::shared_ptr<ScriptedStation> station = std::make_shared<ScriptedStation>();
  testing::HeldRun held;
  RunState& run = held.state;
  VirtualClock clock;
  RunPlan plan;
  RunPlanEntry entry;
  JointMoveReport report;
  // A scene maps the pose counts and the grab number to a left/right pair or an error. The default
  // returns the same board to both eyes on every grab, so two detections in a row agree.
  testing::Scene scene = [](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
    return testing::same_pair(boards().at(320, 240));
  };
  std::vector<std::string> messages;  // the progress message at every wait slice
  std::shared_ptr<SceneCamera> camera;

  CaptureFixture() {
    plan.calibration = {"6x4", 25.0, 2, 10.0, 50.0, 1.0};
    plan.settle = std::chrono::duration<double>(0.1);
    entry.movement = "near";
    entry.pose = "center";
    entry.index = 1;
    entry.counts = {1000, 2000, 2000, 2000, 2000, 1200};
    plan.entries.push_back(entry);
    report.requested = {1000, 2000, 2000, 2000, 2000, 1200};
    report.sent = report.requested;
    report.estimated_ms = 40;
    // A message is added only when it differs from the last one, so messages holds each distinct
    // text once, in order, rather than one per slice.
    clock.on_sleep = [this](auto) {
      const std::string message = read_progress(run).message;
      if (messages.empty() || messages.back() != message) messages.push_back(message);
    };
  }
  // The ports and camera are built at call time, so a test can replace scene first. The camera is
  // kept for later checks of grabs and lost.
  PoseCapture capture() {
    RunPorts ports;
    ports.station = [this] { return station; };
    camera = std::make_shared<SceneCamera>(station, scene);
    ports.camera = camera;
    ports.sleep = clock.sleep();
    // 6 x 4 gives the 24 corners per eye that the first test expects.
    return capture_pose(entry, "near.center", report, plan, 6, 4, tmp.path(), run, ports);
  }
  bool exists(const char* name) const { return std::filesystem::exists(tmp.path() / name); }
};

// An unchanging scene passes the first detection, waits 0.7 s, re-checks and matches, so the pair
// is kept. Virtual time is 0.04 + 0.1 + 0.7 = 0.84 s.
TEST(PoseCapture, AStillBoardIsKeptOnTheSecondDetection) {
  CaptureFixture f;
  const PoseCapture c = f.capture();
  ASSERT_EQ(c.kind, PoseCapture::Kind::captured) << c.reason;
  EXPECT_NEAR(f.clock.seconds(), 0.04 + 0.1 + 0.7, 1e-9);  // settle, then one re-check
  EXPECT_EQ(c.record.status, "captured");
  EXPECT_EQ(c.record.index, 1u);
  EXPECT_EQ(c.record.label, "near.center");
  EXPECT_EQ(c.record.left, "near-center_left.jpg");
  EXPECT_EQ(c.record.right, "near-center_right.jpg");
  EXPECT_EQ(c.record.requested, (std::vector<int16_t>{1000, 2000, 2000, 2000, 2000, 1200}));
  EXPECT_EQ(c.record.estimated_move_ms, 40u);
  EXPECT_TRUE(c.record.reason.empty());
  EXPECT_EQ(c.pair.left_corners.size(), 24u);
  EXPECT_EQ(c.pair.right_corners.size(), 24u);
  EXPECT_EQ(c.pair.width, 640u);
  EXPECT_EQ(c.pair.height, 480u);
  // About 30 px, which is why a 40 px minimum fails in the next test.
  EXPECT_NEAR(c.pair.min_pitch, 30.0, 0.3);
  EXPECT_TRUE(f.exists("near-center_left.jpg"));
  EXPECT_TRUE(f.exists("near-center_right.jpg"));
  ASSERT_FALSE(f.messages.empty());
  // The last text is the re-check wait's; the first detection counts as attempt 1, so the re-check
  // is attempt 2.
  EXPECT_EQ(f.messages.back(),
            "Pose 1/1 - near.center: first detection passed; waiting for the image to settle before re-checking, "
            "re-checking in 0.7s (attempt 2)");
  EXPECT_EQ(read_progress(f.run).phase, RunPhase::capturing);
}

// Every failure leaves neither image on disk and ends after a fixed virtual time. The 0.14 s is
// the move plus the settle. Detection failures spend 6.5 s more over 5 attempts of the ladder. A
// board that keeps moving spends ten 0.7 s re-check waits (7.0 s). Grab errors and depth frames
// fail with no wait after the settle.
TEST(PoseCapture, FailuresUseTheLadderOrTheRecheckLimitAndKeepNoImages) {
  const auto blank = testing::blank_jpeg(640, 480);
  const auto small = testing::blank_jpeg(320, 240);
  struct Case {
    const char* name;
    testing::Scene scene;
    double min_pitch;
    std::string reason;  // the start of the failure text
    double waited_s;     // virtual time, settle included
    std::string last_message;
  };
  const Case cases[] = {
      {"never_found",
       [&](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         return testing::same_pair(blank);
       },
       10.0, "no complete chessboard in 5 consecutive attempts (last: Chessboard not detected: 6 \xC3\x97 4",
       0.14 + 6.5, "grabbing again in 3s (attempt 5)"},
      {"too_small",
       [](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         return testing::same_pair(boards().at(320, 240));
       },
       40.0,
       "no complete chessboard in 5 consecutive attempts (last: the chessboard is too small in the image: minimum "
       "pitch ",
       0.14 + 6.5, "< [calibration].min_pitch_px 40.000 px), grabbing again in 3s (attempt 5)"},
      {"eye_sizes_differ",
       [&](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         // The right eye is 320x240 against a 640x480 left, so the pair fails the size check on
         // every attempt.
         return std::make_pair(testing::jpeg_eye(boards().at(320, 240)), testing::jpeg_eye(small));
       },
       10.0,
       "no complete chessboard in 5 consecutive attempts (last: left and right dimensions differ (left 640x480, "
       "right 320x240): this is not the same pair of images);this pose has no usable image pair and the retry ladder "
       "is exhausted",
       0.14 + 6.5, "grabbing again in 3s (attempt 5)"},
      {"keeps_moving",
       [](const Counts6&, int grab) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         // The board shifts 8 px on each grab, so every detection differs from the one before by a
         // mean of 8.0 and the image is never still.
         return testing::same_pair(boards().at(250 + 8 * grab, 240));
       },
       10.0,
       "11 consecutive re-checks never saw a still image (about 7.7 s; last: image is still moving (corner shift "
       "vs. the previous detection: mean 8.0",
       0.14 + 7.0, "re-checking in 0.7s (attempt 11)"},
      {"grab_error",
       [](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         // This grab error is not retried: the pose fails after the settle alone.
         return fail(std::string("the live session is not running"));
       },
       10.0, "could not grab this left/right pair: the live session is not running", 0.14, ""},
      {"depth_frame",
       [](const Counts6&, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
         // A right eye that returns a depth frame is refused at once, with no retry.
         return std::make_pair(testing::jpeg_eye(boards().at(320, 240)), EyeImage{EyeImage::Kind::depth, {}});
       },
       10.0, "the right eye returned a depth frame: calibration needs whole left/right images, not depth", 0.14, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    f.scene = c.scene;
    f.plan.calibration.min_pitch_px = c.min_pitch;
    const PoseCapture r = f.capture();
    ASSERT_EQ(r.kind, PoseCapture::Kind::failed);
    EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
    EXPECT_NEAR(f.clock.seconds(), c.waited_s, 1e-9);
    EXPECT_FALSE(f.exists("near-center_left.jpg"));
    EXPECT_FALSE(f.exists("near-center_right.jpg"));
    // Cases that fail with no wait after the settle have no ladder message to check.
    if (!c.last_message.empty()) {
      ASSERT_FALSE(f.messages.empty());
      EXPECT_NE(f.messages.back().find(c.last_message), std::string::npos) << f.messages.back();
    }
  }
}

// A grab that finds no newer frame set (a late set on a loaded machine) is repeated a few times before
// the pose is given up; a camera that stopped for good ends the run at the first miss.
TEST(PoseCapture, AMissedFrameSetIsGrabbedAgainWithinItsBound) {
  constexpr const char* kMissed =
      "waited 500 ms and still no whole frame set (the session is running but produced no "
      "frames)";
  struct Case {
    const char* name;
    int misses;  // grabs from the first that find no frame set
    bool unplugged;
    PoseCapture::Kind kind;
    std::string reason;
    int grabs;
  };
  // kGrabAttempts bounds the grabs for one pair; the expected progress text counts it as 4.
  const int bound = static_cast<int>(kGrabAttempts);
  // Grab counts: one miss, then two good grabs (first detection and re-check), makes 3. bound-1
  // misses still leave one grab for the pair, so bound-1+2 in all. Endless misses use all bound
  // grabs and fail. An unplugged camera stops after the first grab and ends as camera_lost.
  const Case cases[] = {
      {"one_missed_set", 1, false, PoseCapture::Kind::captured, "", 1 + 2},
      {"misses_up_to_the_bound", bound - 1, false, PoseCapture::Kind::captured, "", bound - 1 + 2},
      {"the_camera_never_delivers", 1000, false, PoseCapture::Kind::failed,
       std::string("could not grab this left/right pair: ") + kMissed, bound},
      {"the_camera_is_unplugged", 1000, true, PoseCapture::Kind::camera_lost, "camera removed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    std::string second_grab_message;  // what the progress says while the pose grabs again
    f.scene = [&f, &c, &second_grab_message](const Counts6&,
                                             int grab) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
      // Records the progress text while grab 2 runs, which should carry the retry note for the
      // missed set.
      if (grab == 2) second_grab_message = read_progress(f.run).message;
      if (grab <= c.misses) {
        // The camera is marked lost inside the grab, so this miss ends the pose instead of being
        // grabbed again.
        if (c.unplugged) f.camera->lost = "camera removed";
        return fail(std::string(kMissed));
      }
      return testing::same_pair(boards().at(320, 240));
    };
    const PoseCapture r = f.capture();
    EXPECT_EQ(r.kind, c.kind) << r.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(f.camera->grabs, c.grabs);
    // An unplugged camera never reaches grab 2, so the recorded text stays empty.
    if (c.unplugged)
      EXPECT_EQ(second_grab_message, "");
    else
      EXPECT_EQ(second_grab_message, std::string("Pose 1/1 - near.center: no new left/right pair yet (") + kMissed +
                                         "), grabbing again (grab 2 of 4)");
    if (c.kind == PoseCapture::Kind::captured) {
      EXPECT_TRUE(f.exists("near-center_left.jpg"));
    }
  }
}

// A directory stands at the right image's path, so that write fails, and the left image already
// written is removed with it.
TEST(PoseCapture, ARightImageThatCannotBeWrittenTakesTheLeftOneWithIt) {
  CaptureFixture f;
  std::filesystem::create_directories(f.tmp.path() / "near-center_right.jpg");
  const PoseCapture r = f.capture();
  ASSERT_EQ(r.kind, PoseCapture::Kind::failed);
  EXPECT_EQ(r.reason, "image write failed " + (f.tmp.path() / "near-center_right.jpg").string() + ": Is a directory");
  EXPECT_FALSE(f.exists("near-center_left.jpg"));
}

// A write cut short (here by a file-size limit smaller than the image, as a full disk would) leaves no
// part of the image under its name and no temporary file either.
TEST(PoseCapture, AnImageIsWrittenWholeOrNotAtAll) {
  CaptureFixture f;
  // The image must be larger than the 4096-byte limit set below, or the write would succeed.
  ASSERT_GT(boards().at(320, 240).size(), 8192u);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, a write past the limit fails with File too large instead of ending the
  // test process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const PoseCapture r = f.capture();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_EQ(r.kind, PoseCapture::Kind::failed);
  EXPECT_EQ(r.reason, "image write failed " + (f.tmp.path() / "near-center_left.jpg").string() + ": File too large");
  // The directory is empty: neither the cut-short image nor any temporary file remains.
  EXPECT_TRUE(std::filesystem::is_empty(f.tmp.path()));
}

TEST(PoseCapture, AStopInsideAWaitEndsThePoseWithinOneSliceAndKeepsTheLastPair) {
  CaptureFixture f;
  double stopped_at = 0;
  // t is the virtual time at each sleep. The stop is raised at the first sleep past 0.4 s, inside
  // the re-check wait that runs from 0.14 s to 0.84 s.
  f.clock.on_sleep = [&](std::chrono::nanoseconds t) {
    if (stopped_at == 0 && t > std::chrono::milliseconds(400)) {  // inside the 0.7 s re-check wait
      f.run.cancel = true;
      stopped_at = std::chrono::duration<double>(t).count();
    }
  };
  const PoseCapture r = f.capture();
  EXPECT_EQ(r.kind, PoseCapture::Kind::stopped);
  // The pose must end within one 25 ms slice of the stop.
  EXPECT_LE(f.clock.seconds() - stopped_at, 0.025 + 1e-9);
  // The pair written at the first detection stays on disk even though the pose reports stopped.
  EXPECT_TRUE(f.exists("near-center_left.jpg"));
  EXPECT_TRUE(f.exists("near-center_right.jpg"));
}

TEST(PoseCapture, ClampedAxesAreNamedBeforeTheSettleWait) {
  CaptureFixture f;
  // Axis numbers start at 1: axis 2 is sent[1] = 4095 and axis 5 is sent[4] = 0, and the message
  // shows the whole sent array.
  f.report.clamped_axes = {2, 5};
  f.report.sent = {1000, 4095, 2000, 2000, 0, 1200};
  f.capture();
  ASSERT_FALSE(f.messages.empty());
  EXPECT_EQ(f.messages.front(), "Pose 1/1 - near.center: axes [2, 5] clamped to [1000, 4095, 2000, 2000, 0, 1200]");
}

TEST(CaptureHelpers, PitchShiftAndWait) {
  // Pitch: rows of `cols` corners, the last one may be shorter.
  std::vector<calib::Point2> grid;
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) grid.push_back({c * (r == 3 ? 3.0 : 10.0), r * 10.0});
  EXPECT_DOUBLE_EQ(smallest_corner_pitch(grid, 8), 3.0);
  // With cols 1 every row holds a single corner, and the result is infinity, so pitch is measured
  // only between neighbours in a row, never across rows.
  EXPECT_TRUE(std::isinf(smallest_corner_pitch(grid, 1)));
  // Cols 2 splits the points into rows {0, 4} and {9}: the first gives 4 and the one-corner row
  // adds nothing.
  EXPECT_DOUBLE_EQ(smallest_corner_pitch({{0, 0}, {4, 0}, {9, 0}}, 2), 4.0);  // the last row has one corner
  // A single corner has no neighbour, so there is no pitch to measure.
  EXPECT_TRUE(std::isinf(smallest_corner_pitch({{0, 0}}, 8)));

  // From the first list to the third, one corner moves from (0,0) to (3,4), a distance of 5. The
  // second and fourth lists are equal, so the mean over all four corners is 5/4.
  const std::vector<calib::Point2> a{{0, 0}, {10, 0}}, b{{3, 4}, {10, 0}};
  const CornerShift moved = corner_shift(a, a, b, a);
  EXPECT_DOUBLE_EQ(moved.max, 5.0);
  EXPECT_DOUBLE_EQ(moved.mean, 5.0 / 4);
  EXPECT_TRUE(std::isinf(corner_shift(a, a, {{0, 0}}, a).mean));  // a corner count changed
  // Empty lists also give infinity, so a shift with nothing to compare never reads as still.
  EXPECT_TRUE(std::isinf(corner_shift({}, {}, {}, {}).max));

  std::atomic<bool> stop{false};
  VirtualClock clock;
  std::vector<std::chrono::nanoseconds> slices;
  clock.on_sleep = [&](auto) {};
  RunSleep sleep = [&](std::chrono::nanoseconds d) { slices.push_back(d); };
  // A 60 ms wait is cut into 25 ms slices with the remainder last, 25 + 25 + 10, and returns true
  // when no stop came.
  EXPECT_TRUE(wait_unless_stopped(stop, std::chrono::milliseconds(60), sleep));
  EXPECT_EQ(slices, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(25), std::chrono::milliseconds(25),
                                                           std::chrono::milliseconds(10)}));
  // With stop set, the wait returns false at once without sleeping, even for a zero wait, so
  // slices stays at 3.
  stop = true;
  EXPECT_FALSE(wait_unless_stopped(stop, std::chrono::nanoseconds(0), sleep));
  EXPECT_FALSE(wait_unless_stopped(stop, std::chrono::seconds(5), sleep));
  EXPECT_EQ(slices.size(), 3u);

  RunPlan plan;
  plan.settle = std::chrono::duration<double>(1.25);
  // 1800 ms plus the plan's 1.25 s settle makes 3050 ms.
  EXPECT_EQ(settle_wait(1800, plan), std::chrono::milliseconds(3050));
}

}  // namespace
}  // namespace orx::station::runs
