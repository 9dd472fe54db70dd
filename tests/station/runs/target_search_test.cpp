// The automatic target search against a scripted camera whose board centre is a linear (or mildly
// non-linear) function of the two steering joints: probe moves, convergence within six corrective
// moves, every failure text, 16-bit edge counts; plus the band tests, the step and the dominant joints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "station/runs/scripted_station.h"
#include "station/runs/pose_capture.h"
#include "station/runs/run_loop.h"
#include "station/runs/target_search.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;
using testing::boards;
using testing::FlatBoards;
using testing::SceneCamera;
using testing::ScriptedStation;
using testing::VirtualClock;

// Board centre in pixels from joints 1 (horizontal) and 2 (vertical), relative to `base`.
struct BoardModel {
  // The joint counts at which the model puts the board centre at (320, 240), the middle of the
  // 640x480 view that bounds_at uses.
  int32_t base_h = 2000, base_v = 2000;
  // With curvature 0.004, a joint 30 counts from base adds 0.004 × 30 × 30 = 3.6 px, so the true
  // Jacobian drifts as the arm moves.
  double curvature = 0;  // pixels per count squared, on both axes
  // Joint 1 moves the board 2.5 px per count and joint 2 moves it -0.4 px per count across; e.g.
  // counts {2012, 1990} give dh = 12 and dv = -10, so 320 + 30 + 4 = 354 px. These two slopes are
  // the first row that the probes are expected to measure.
  double cx(const Counts6& c) const {
    const double dh = c[0] - base_h, dv = c[1] - base_v;
    return 320 + 2.5 * dh - 0.4 * dv + curvature * dh * dh;
  }
  // The second row is 0.3 px per count of joint 1 and 2.0 px per count of joint 2; for {2012,
  // 1990} this gives 240 + 3.6 - 20 = 223.6 px.
  double cy(const Counts6& c) const {
    const double dh = c[0] - base_h, dv = c[1] - base_v;
    return 240 + 0.3 * dh + 2.0 * dv + curvature * dv * dv;
  }
};

// Only joints 1 and 2 come from h and v. Joints 3 to 5 stay at 2000 and joint 6 at 1200, and the
// tests check that the search never changes these four.
RunPlanEntry entry(const std::string& movement, const std::string& pose, uint32_t index, uint16_t h, uint16_t v) {
  RunPlanEntry e;
  e.movement = movement;
  e.pose = pose;
  e.index = index;
  e.counts = {h, v, 2000, 2000, 2000, 1200};
  return e;
}

// One movement group "near" with the five targets taught near (but not in) their bands.
std::vector<RunPlanEntry> taught_group(const std::string& movement, uint32_t first_index, uint16_t h = 2000,
                                       uint16_t v = 2000) {
  // With the linear model, center starts at (354, 223.6), which is 34 px right of middle and past
  // the 25.6 px centre band. Up starts at cy 180, above the 153.5 limit, and left starts at cx
  // 245, above the 204.7 limit. So every target needs at least one corrective move.
  return {entry(movement, "center", first_index, h + 12, v - 10), entry(movement, "up", first_index + 1, h, v - 30),
          entry(movement, "down", first_index + 2, h, v + 30), entry(movement, "left", first_index + 3, h - 30, v),
          entry(movement, "right", first_index + 4, h + 30, v)};
}

// Wires a ScriptedStation, a virtual clock and the board model into RunPorts. The position state
// and the Jacobian cache live as long as the fixture, so later searches of the same group reuse
// what the first one measured.
struct SearchFixture {
  ScratchDir tmp;
  std::shared_ptr<ScriptedStation> station = std::make_shared<ScriptedStation>();
  testing::HeldRun held;
  RunState& run = held.state;
  VirtualClock clock;
  RunPlan plan;
  BoardModel model;
  AutoPositionState state;
  JacobianCache cache;
  // Where this returns true, the camera shows a blank image, so no chessboard is found at those
  // counts.
  std::function<bool(const Counts6&)> board_hidden = [](const Counts6&) { return false; };
  std::optional<Counts6> stuck_at;  // an arm that stands still: the board stays where these counts put it

  SearchFixture() {
    // The pattern "6x4" matches the 6 and 4 corner counts that search() passes and the run_pattern
    // of the position state.
    plan.calibration = {"6x4", 25.0, 2, 10.0, 50.0, 1.0};
    plan.settle = std::chrono::duration<double>(0.1);
    plan.move_speed = 300;
    plan.auto_mode = true;
    plan.entries = taught_group("near", 1);
    state.run_pattern = "6x4";
  }
  RunPorts ports() {
    RunPorts p;
    p.station = [this] { return station; };
    // Renders a synthetic board at the pixel centre the model gives for the counts the station
    // reports. Both eyes get the same image.
    p.camera = std::make_shared<SceneCamera>(
        station, [this](const Counts6& c, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
          if (board_hidden(c)) return testing::same_pair(testing::blank_jpeg(640, 480));
          // When stuck_at is set, the requested counts are ignored, so the view no longer follows
          // the moves.
          const Counts6 at = stuck_at.value_or(c);
          return testing::same_pair(boards().at(model.cx(at), model.cy(at)));
        });
    p.sleep = clock.sleep();
    return p;
  }
  TargetFound search(const RunPlanEntry& e, bool with_state = true) {
    // The search label is "movement.pose". with_state = false passes a null position state, which
    // is how the "not initialized" failure is reached.
    return search_auto_target(e, e.movement + "." + e.pose, plan, with_state ? &state : nullptr, cache, run, ports(), 6,
                              4);
  }
  // The board's corner box at the given counts, as the model places it.
  CornerBounds bounds_at(const Counts6& c) const {
    // A 150 × 90 px corner box centred on the model's board centre, in a 640x480 image.
    const double x = model.cx(c), y = model.cy(c);
    return CornerBounds{x - 75, y - 45, x + 75, y + 45, x, y, 640, 480};
  }
};

TEST(TargetSearch, EveryTargetIsReachedWithOneProbePairPerGroup) {
  // The search must also converge on the curved model, but the exact Jacobian values are checked
  // only for the linear one.
  for (double curvature : {0.0, 0.004}) {
    SCOPED_TRACE(curvature);
    SearchFixture f;
    f.model.curvature = curvature;
    std::size_t moves_before = 0;
    for (const auto& e : f.plan.entries) {
      SCOPED_TRACE(e.pose);
      const TargetFound found = f.search(e);
      ASSERT_EQ(found.kind, TargetFound::Kind::found) << found.failure;
      EXPECT_TRUE(target_band_reached(f.bounds_at(found.counts), *auto_target_number(e.pose)));
      EXPECT_EQ(found.report.requested, found.counts);
      // Moves made for this pose alone: the station's list keeps growing across poses.
      const std::size_t moves = f.station->moves.size() - moves_before;
      // Only the first pose searched, center, has no Jacobian yet. Its two probes each take a move
      // out and a move back, which makes 4 moves. Later poses reuse the Jacobian the probes
      // stored.
      const std::size_t probes = e.pose == "center" ? 4 : 0;
      // One move to the start counts, plus up to kMaxCorrectiveMoves corrections.
      EXPECT_GE(moves, 1 + probes);
      EXPECT_LE(moves, 1 + probes + kMaxCorrectiveMoves);
      // Only the two steering joints ever change.
      for (std::size_t m = moves_before; m < f.station->moves.size(); ++m)
        for (int j = 2; j < 6; ++j) EXPECT_EQ(f.station->moves[m].counts[j], static_cast<int16_t>(e.counts[j]));
      moves_before = f.station->moves.size();
    }
    // The first pose probed +8 on each joint and went back to its start after each probe.
    const Counts6 start{2012, 1990, 2000, 2000, 2000, 1200};
    // Joint 1 is probed 2012 → 2020 and joint 2 is probed 1990 → 1998, each +8 and each followed
    // by a return to the taught start.
    ASSERT_GE(f.station->moves.size(), 5u);
    EXPECT_EQ(f.station->moves[0].counts, start);
    EXPECT_EQ(f.station->moves[1].counts, (Counts6{2020, 1990, 2000, 2000, 2000, 1200}));
    EXPECT_EQ(f.station->moves[2].counts, start);
    EXPECT_EQ(f.station->moves[3].counts, (Counts6{2012, 1998, 2000, 2000, 2000, 1200}));
    EXPECT_EQ(f.station->moves[4].counts, start);
    // The measured Jacobian went into the position state and the run cache.
    ASSERT_EQ(f.state.content.distances.size(), 1u);
    ASSERT_TRUE(f.state.content.distances[0].jacobian);
    const Jacobian2 j = *f.state.content.distances[0].jacobian;
    if (curvature == 0) {
      // With no curvature, probing joint 1 from 2012 to 2020 moves cx from 354 to 374 px, and 20 /
      // 8 = 2.5, the model's slope.
      EXPECT_NEAR(j[0][0], 2.5, 0.05);
      EXPECT_NEAR(j[0][1], -0.4, 0.05);
      EXPECT_NEAR(j[1][0], 0.3, 0.05);
      EXPECT_NEAR(j[1][1], 2.0, 0.05);
    }
    // The run cache, keyed by movement name, holds the same matrix as the position state.
    EXPECT_EQ(f.cache.at("near"), j);
  }
}

// Without a stored Jacobian the progress says that the probes come first, then what they measured (here
// the stored start is already in the band, so no corrective move follows).
TEST(TargetSearch, TheProbesAreAnnouncedAndTheirJacobianShown) {
  SearchFixture f;
  // A record with stored center counts but no Jacobian. The stored counts are the model's base, so
  // the board is already in the middle and no correction follows the probes.
  f.state.content.distances.push_back({"near", {}, std::nullopt});
  f.state.content.distances[0].points["center"] = {2000, 2000, 2000, 2000, 2000, 1200};
  std::vector<std::string> messages;  // every progress message a move, a wait or the end saw
  // Adds the current progress message only when it differs from the last one noted, so repeated
  // polls collapse into one entry.
  const auto note = [&] {
    const std::string m = read_progress(f.run).message;
    if (messages.empty() || messages.back() != m) messages.push_back(m);
  };
  // Used here only to watch the progress at each move. Returning nullopt lets every move through.
  f.station->refuse_move = [&](const testing::Move&, std::size_t) -> std::optional<StationError> {
    note();
    return std::nullopt;
  };
  f.clock.on_sleep = [&](auto) { note(); };
  const TargetFound found = f.search(f.plan.entries[0]);
  ASSERT_EQ(found.kind, TargetFound::Kind::found) << found.failure;
  note();
  EXPECT_EQ(f.station->moves.size(), 5u);  // the start and two probes, each followed by the way back
  ASSERT_TRUE(f.state.content.distances[0].jacobian);
  const Jacobian2 j = *f.state.content.distances[0].jacobian;
  EXPECT_NEAR(j[0][0], 2.5, 0.05);
  // The first entry is empty because nothing had set a progress message before the first move.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "",
                          "near.center: no stored Jacobian, doing two probe moves to estimate the 2x2 first",
                          fmt::format("near.center: probe done, J=[[{:.3f},{:.3f}],[{:.3f},{:.3f}]] pixel/count",
                                      j[0][0], j[0][1], j[1][0], j[1][1]),
                      }));
}

TEST(TargetSearch, AStoredJacobianSkipsTheProbesAndABoardInTheBandIsNotMoved) {
  SearchFixture f;
  // The stored Jacobian equals the model's true slopes, so the search has no reason to probe.
  f.state.content.distances.push_back({"near", {}, Jacobian2{{{2.5, -0.4}, {0.3, 2.0}}}});
  f.state.content.distances[0].points["center"] = {2000, 2000, 2000, 2000, 2000, 1200};
  const TargetFound found = f.search(f.plan.entries[0]);
  ASSERT_EQ(found.kind, TargetFound::Kind::found) << found.failure;
  ASSERT_EQ(f.station->moves.size(), 1u);  // the stored counts are already in the band
  EXPECT_EQ(found.counts, (Counts6{2000, 2000, 2000, 2000, 2000, 1200}));
  // The stored Jacobian is also put into the run cache under the group name.
  EXPECT_EQ(f.cache.count("near"), 1u);

  // Left is taught at joint 1 = 1970, which puts the board at cx 245. One step through the exact
  // Jacobian carries it past the 204.7 limit. The count goes from 1 to 3: one move to the start
  // and one correction.
  const TargetFound left = f.search(f.plan.entries[3]);
  ASSERT_EQ(left.kind, TargetFound::Kind::found) << left.failure;
  EXPECT_EQ(f.station->moves.size(), 3u);  // start and one corrective move, no probes
}

TEST(TargetSearch, FailuresEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    std::function<void(SearchFixture&)> setup;
    // A pose of -1 searches entry 0 without a position state (see the std::max and the with_state
    // argument below).
    int pose;  // index into the plan
    std::string failure;
    std::size_t moves;
  };
  const Case cases[] = {
      {"custom_pose", [](SearchFixture& f) { f.plan.entries[0].pose = "corner"; }, 0,
       "auto calibration only runs the five built-in targets (center/up/down/left/right); got custom pose 'corner'", 0},
      {"no_state", [](SearchFixture&) {}, -1, "auto-calibration position state was not initialized (internal error)",
       0},
      {"left_equals_right", [](SearchFixture& f) { f.plan.entries[4].counts = f.plan.entries[3].counts; }, 0,
       "pose near has no difference between the left/right or up/down taught counts: cannot determine the two dominant "
       "axes; teach the 5 points of this group first",
       0},
      {"board_lost_at_the_probe",
       [](SearchFixture& f) { f.board_hidden = [](const Counts6& c) { return c[0] == 2020; }; }, 0,
       "pose near.center: automatic edge search failed: Chessboard not detected: 6 \xC3\x97 4 inner corners, ...", 2},
      {"probe_at_the_count_limit",
       [](SearchFixture& f) {
         // Rebuilds the group around joint 1 = 32755 and puts center at 32767, the int16 maximum,
         // so a +8 probe has nowhere to go. Only the move to the start is made.
         f.plan.entries = taught_group("near", 1, 32755, 2000);
         f.plan.entries[0].counts[0] = 32767;
         f.model.base_h = 32767;
       },
       0, "pose near.center: automatic edge search failed: axis 1 is already at the count limit; cannot probe", 1},
      {"step_runs_into_the_16_bit_limit",
       [](SearchFixture& f) {
         f.plan.entries = taught_group("near", 1, 32755, 2000);
         // The board sits about 40 px left of the centre and needs +16 counts on joint 1, none on joint 2.
         f.plan.entries[0].counts = {32767, 2002, 2000, 2000, 2000, 1200};
         // base_h is 16 counts past the int16 maximum. At 32767, cx = 320 - 40 - 0.8 = 279.2 px.
         // The +16 step that would centre the board passes the limit, and the failure reports the
         // inverted step as 0.
         f.model.base_h = 32767 + 16;
         f.state.content.distances.push_back({"near", {}, Jacobian2{{{2.5, 0}, {0, 2.0}}}});
       },
       0,
       "pose near.center: automatic edge search failed: target center: the inverted step is 0, cannot keep adjusting "
       "(current [32767, 2002, 2000, 2000, 2000, 1200])",
       1},
      {"step_rounds_to_nothing",
       [](SearchFixture& f) {
         // At 1e4 px per count, an error of tens of pixels inverts to far less than half a count,
         // so the step rounds to nothing after the move to the start.
         f.state.content.distances.push_back({"near", {}, Jacobian2{{{1e4, 0}, {0, 1e4}}}});
       },
       3, "pose near.left: automatic edge search failed: target left: the error (-6...", 1},
      {"six_moves_are_not_enough",
       [](SearchFixture& f) {
         // The stored slope of 60 px per count is 24 times the model's 2.5. Each correction of the
         // roughly 40 px error to the left band inverts to about one count, which moves the board
         // only 2.5 px. Six corrections fall short, and the count ends at 7: the start plus 6.
         f.state.content.distances.push_back({"near", {}, Jacobian2{{{60, 0}, {0, 60}}}});
       },
       3,
       "pose near.left: automatic edge search failed: target left: still outside the target band after 6 iterations "
       "(center (",
       7},
      {"three_unconfirmed_moves_in_a_row", [](SearchFixture& f) { f.station->unconfirmed = "no answer"; }, 0,
       "pose near.center: 3 joint moves in a row were not confirmed by the arm, so the run stops rather than capture "
       "at positions nobody confirmed (last: no answer)",
       3},
      {"move_refused",
       [](SearchFixture& f) {
         f.station->refuse_move = [](const testing::Move&, std::size_t n) -> std::optional<StationError> {
           if (n == 2) return StationError::internal("the arm worker stopped");
           return std::nullopt;
         };
       },
       0, "pose near.center: automatic edge search failed: pose near.center: the joint move was not sent: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture f;
    c.setup(f);
    const TargetFound found = f.search(f.plan.entries[std::max(c.pose, 0)], c.pose >= 0);
    ASSERT_EQ(found.kind, TargetFound::Kind::failed);
    // A failure text ending in "..." is matched as a prefix without the dots. One ending in a
    // space or '(' is matched as a prefix as it stands. Any other text must match exactly.
    if (c.failure.size() > 3 && c.failure.compare(c.failure.size() - 3, 3, "...") == 0)
      EXPECT_EQ(found.failure.rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u) << found.failure;
    else if (c.failure.back() == ' ' || c.failure.back() == '(')
      EXPECT_EQ(found.failure.rfind(c.failure, 0), 0u) << found.failure;
    else
      EXPECT_EQ(found.failure, c.failure);
    // The move count shows how far each failure let the search get before it stopped.
    EXPECT_EQ(f.station->moves.size(), c.moves);
  }
}

// A move only the arm's position cache could not confirm is judged by the view, as in a taught run: an
// arm that stands still (its servos answer, none moves) ends the search with that reason, in the probes
// or in the corrective moves, instead of a Jacobian or a band that blames the target. A frozen cache on an
// arm that moves finds its target.
TEST(TargetSearch, AMoveOnlyTheCacheCouldNotConfirmIsJudgedByTheView) {
  // The expected reason after the "pose <label>: " prefix, shared by both standing-still cases.
  const std::string still =
      "automatic edge search failed: the arm could not confirm the move and the view did not change from the "
      "search's previous view (every chessboard corner within 1 px): the arm stands still";
  struct Case {
    const char* name;
    bool stands_still;
    bool stored_jacobian;
    int pose;
    std::optional<std::string> failure;
    std::size_t moves;
  };
  const Case cases[] = {
      {"stands_still_in_the_probes", true, false, 0, "pose near.center: " + still, 2},
      {"stands_still_in_the_corrective_moves", true, true, 3, "pose near.left: " + still, 2},
      {"a_frozen_cache_on_an_arm_that_moves", false, false, 3, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture f;
    f.station->unconfirmed = "the position cache did not refresh";
    // Every move now comes back unconfirmed by the position cache, so only the camera view can
    // tell whether the arm moved.
    f.station->cache_not_refreshed = true;
    if (c.stands_still) {
      // The board is frozen where the taught counts put it. The counts are narrowed to int16 as
      // Counts6 stores them.
      Counts6 taught{};
      for (int i = 0; i < 6; ++i) taught[i] = static_cast<int16_t>(f.plan.entries[c.pose].counts[i]);
      f.stuck_at = taught;
    }
    if (c.stored_jacobian) f.state.content.distances.push_back({"near", {}, Jacobian2{{{2.5, -0.4}, {0.3, 2.0}}}});
    const TargetFound found = f.search(f.plan.entries[c.pose]);
    if (!c.failure) {
      EXPECT_EQ(found.kind, TargetFound::Kind::found) << found.failure;
      continue;
    }
    ASSERT_EQ(found.kind, TargetFound::Kind::failed);
    EXPECT_EQ(found.failure, *c.failure);
    EXPECT_EQ(f.station->moves.size(), c.moves);
  }
}

TEST(TargetSearch, AStopDuringASettleWaitEndsTheSearch) {
  SearchFixture f;
  f.clock.on_sleep = [&](auto) {
    // Two moves have been made at this point: the start and the first probe. The search must
    // report a stop, and must make no further move.
    if (f.station->moves.size() == 2) f.run.cancel = true;  // during the first probe's settle
  };
  EXPECT_EQ(f.search(f.plan.entries[0]).kind, TargetFound::Kind::stopped);
  EXPECT_EQ(f.station->moves.size(), 2u);
}

TEST(TargetSearchHelpers, JacobianStep) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  using Step = std::optional<std::pair<int16_t, int16_t>>;
  struct Case {
    Jacobian2 j;
    double ex, ey;
    Step step;
  };
  const Jacobian2 unit{{{1, 0}, {0, 1}}};
  // The step is the inverse Jacobian times the error, rounded half away from zero (2.5 → 3) and
  // clamped to ±40 counts. It is nullopt when both parts round to 0, when the determinant is below
  // 1e-9, or when any input or quotient is not finite. Worked examples: diag(2, -0.5) with error
  // (10, 10) gives (5, -20), and the swap matrix turns (3, 7) into (7, 3).
  const Case cases[] = {
      {unit, 10, -7, std::make_pair<int16_t, int16_t>(10, -7)},
      {unit, 2.5, -2.5, std::make_pair<int16_t, int16_t>(3, -3)},  // halves away from zero
      {unit, 0.4, -0.4, std::nullopt},                             // rounds to no step
      {unit, 1e6, -1e6, std::make_pair<int16_t, int16_t>(40, -40)},
      {unit, 0.4, 0.6, std::make_pair<int16_t, int16_t>(0, 1)},
      {Jacobian2{{{2, 4}, {1, 2}}}, 5, 5, std::nullopt},        // parallel columns
      {Jacobian2{{{1e-5, 0}, {0, 1e-5}}}, 5, 5, std::nullopt},  // determinant below 1e-9
      {Jacobian2{{{2, 0}, {0, -0.5}}}, 10, 10, std::make_pair<int16_t, int16_t>(5, -20)},
      {Jacobian2{{{0, 1}, {1, 0}}}, 3, 7, std::make_pair<int16_t, int16_t>(7, 3)},
      {Jacobian2{{{nan, 0}, {0, 1}}}, 3, 7, std::nullopt},
      {unit, inf, 7, std::nullopt},
      {Jacobian2{{{1e-300, 0}, {0, 1e300}}}, 1e300, 1, std::nullopt},  // not finite once divided
  };
  // Indices are traced, since the cases have no names.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(jacobian_step(cases[i].j, cases[i].ex, cases[i].ey), cases[i].step);
  }
}

TEST(TargetSearchHelpers, BandTests) {
  // A 150 × 90 px box around (cx, cy) in a 640x480 image, unless other half sizes are given.
  auto box = [](double cx, double cy, double half_w = 75, double half_h = 45) {
    return CornerBounds{cx - half_w, cy - half_h, cx + half_w, cy + half_h, cx, cy, 640, 480};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CornerBounds b;
    int target;
    bool reached;
  };
  // The centre band is 4 % of each image side: 25.6 px across and 19.2 px down, so 25.5 and -19.1
  // are in and 25.7 is out. The corners must also stay 20 px from every edge: half-width 301
  // leaves 19 px and fails, while 300 leaves 20 px and passes. Up needs cy ≤ 153.5, down needs cy
  // ≥ 326.5, left needs cx ≤ 204.7 and right needs cx ≥ 435.3. Any other target number is checked
  // as centre.
  const Case cases[] = {
      {"center_exact", box(320, 240), 0, true},
      {"center_at_4_percent", box(320 + 25.5, 240 - 19.1), 0, true},
      {"center_past_4_percent", box(320 + 25.7, 240), 0, false},
      {"center_19_px_from_an_edge", box(320, 240, 301, 45), 0, false},
      {"center_20_px_from_an_edge", box(320, 240, 300, 45), 0, true},
      {"up", box(320, 153.5), 1, true},
      {"not_up", box(320, 154), 1, false},
      {"down", box(320, 326.5), 2, true},
      {"left", box(204.7, 240), 3, true},
      {"not_left", box(205, 240), 3, false},
      {"right", box(435.3, 240), 4, true},
      {"unknown_target_is_center", box(320, 240), 9, true},
      {"nan_margin_term_is_skipped", CornerBounds{nan, 195, 395, 285, 320, 240, 640, 480}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(target_band_reached(c.b, c.target), c.reached);
  }
  // A small image: the centre band is 10 px, not 4 %.
  EXPECT_TRUE(target_band_reached(CornerBounds{25, 25, 75, 75, 59, 50, 100, 100}, 0));
  // In a 100 px image, a centre at 61 is 11 px off the middle and fails; a centre at 59 is 9 px
  // off and passes.
  EXPECT_FALSE(target_band_reached(CornerBounds{25, 25, 75, 75, 61, 50, 100, 100}, 0));
}

TEST(TargetSearchHelpers, DominantJointsAndStoredCounts) {
  struct Case {
    const char* name;
    std::array<uint16_t, 6> left, right, up, down;
    std::optional<std::pair<int, int>> axes;
  };
  // Every pose starts from this and differs only where with() or the lambdas change a joint.
  const std::array<uint16_t, 6> mid{2000, 2000, 2000, 2000, 2000, 2000};
  auto with = [&](int axis, uint16_t value) {
    auto c = mid;
    c[axis] = value;
    return c;
  };
  // The horizontal joint is the one with the largest left/right difference, and the vertical joint
  // is the largest up/down difference on another joint. So in vertical_on_the_same_joint, joint
  // 3's 10 counts win over the taken joint 0. Equal differences go to the lower joint, so ties
  // give (2, 3). Joint 0 still wins the sixteen-bit case, which means its 65535 difference beats
  // joint 2's 100.
  const Case cases[] = {
      {"plain", with(0, 1900), with(0, 2100), with(1, 1950), with(1, 2050), std::make_pair(0, 1)},
      // -32768 against 32767: 65535 apart in 32 bits, a mere 1 when taken in 16 bits.
      {"sixteen_bit_edge", with(0, 0x8000),
       [&] {
         auto c = with(0, 0x7FFF);
         c[2] = 2100;
         return c;
       }(),
       with(1, 1950), with(1, 2050), std::make_pair(0, 1)},
      {"vertical_on_the_same_joint", with(0, 1900), with(0, 2100),
       [&] {
         auto c = with(0, 1800);
         c[3] = 1990;
         return c;
       }(),
       with(0, 2200), std::make_pair(0, 3)},
      {"same_joint_and_nothing_else", with(0, 1900), with(0, 2100), with(0, 1800), with(0, 2200), std::nullopt},
      {"no_left_right_difference", mid, mid, with(1, 1950), with(1, 2050), std::nullopt},
      {"ties_go_to_the_first_joint",
       [&] {
         auto c = with(4, 1900);
         c[2] = 1900;
         return c;
       }(),
       mid, with(5, 1900),
       [&] {
         auto c = with(5, 2000);
         c[3] = 2100;
         return c;
       }(),
       std::make_pair(2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunPlan plan;
    // A center entry must exist in the group; the no_center check below fails without one.
    plan.entries = {entry("far", "center", 1, 2000, 2000)};
    plan.entries[0].counts = mid;
    // The other four poses share index 2, and their h and v are overwritten by the case's full
    // counts.
    for (auto [pose, counts] : {std::pair{"left", c.left}, {"right", c.right}, {"up", c.up}, {"down", c.down}}) {
      RunPlanEntry e = entry("far", pose, 2, 0, 0);
      e.counts = counts;
      plan.entries.push_back(e);
    }
    auto axes = dominant_axes(plan, "far");
    if (c.axes) {
      ASSERT_TRUE(axes.ok()) << axes.error();
      EXPECT_EQ(*axes, *c.axes);
    } else {
      EXPECT_FALSE(axes.ok());
    }
  }
  RunPlan no_center;
  no_center.entries = {entry("far", "left", 1, 1900, 2000), entry("far", "right", 2, 2100, 2000)};
  EXPECT_FALSE(dominant_axes(no_center, "far").ok());

  // stored_target_counts returns a stored point only when it exists for that group and pose and
  // holds six values. Otherwise it returns the taught counts, as for the five-value "down", the
  // missing "left" and the unknown group "far".
  AutoPositionState state;
  state.content.distances.push_back({"near", {}, std::nullopt});
  state.content.distances[0].points["up"] = {1, 2, 3, 4, 5, 6};
  state.content.distances[0].points["down"] = {1, 2, 3, 4, 5};
  const Counts6 taught{9, 9, 9, 9, 9, 9};
  EXPECT_EQ(stored_target_counts(state, "near", "up", taught), (Counts6{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(stored_target_counts(state, "near", "down", taught), taught);
  EXPECT_EQ(stored_target_counts(state, "near", "left", taught), taught);
  EXPECT_EQ(stored_target_counts(state, "far", "up", taught), taught);
}

TEST(AutomaticRun, EveryPoseIsSearchedCapturedAndRecordedForTheNextRun) {
  ScratchDir tmp;
  auto station = std::make_shared<ScriptedStation>();
  auto run = std::make_shared<testing::HeldRun>();
  run->state.output_root = tmp.path();
  VirtualClock clock;
  RunPlan plan;
  plan.calibration = {"6x4", 25.0, 2, 10.0, 50.0, 1.0};
  plan.settle = std::chrono::duration<double>(0.1);
  plan.move_speed = 300;
  plan.auto_mode = true;
  // Three groups of five: indices 1–5, 6–10 and 11–15, all taught around the same counts.
  for (const char* group : {"near", "mid", "far"}) {
    auto g = taught_group(group, static_cast<uint32_t>(plan.entries.size() + 1));
    plan.entries.insert(plan.entries.end(), g.begin(), g.end());
  }
  // The computation is refused: this test is about the poses, the solve has its own.
  station->refuse_computation = StationError::internal("stop before the solve");
  BoardModel model;
  RunPorts ports;
  ports.station = [&] { return station; };
  ports.camera = std::make_shared<SceneCamera>(
      station, [&](const Counts6& c, int) -> Result<std::pair<EyeImage, EyeImage>, std::string> {
        return testing::same_pair(boards().at(model.cx(c), model.cy(c)));
      });
  ports.sleep = clock.sleep();
  const RunOutcome outcome = calibration_run_loop(ports, run->state, plan);
  ASSERT_EQ(outcome.form, RunOutcome::Form::failed);
  EXPECT_EQ(outcome.line.rfind("failed to enter calibration computation: ", 0), 0u) << outcome.line;
  const RunProgress p = read_progress(run->state);
  // All 15 poses of the three groups are captured, and none fail.
  EXPECT_EQ(p.captured, 15u);
  EXPECT_EQ(p.failed, 0u);
  for (const auto& [label, status] : p.statuses) EXPECT_EQ(status, "Captured (24x24)") << label;
  // Three groups, one probe pair each.
  int probes = 0;
  // (2020, 1990) is where the +8 probe on joint 1 lands from center's taught start. Each group's
  // center is taught the same way, so each group that probes produces one such move.
  for (const auto& m : station->moves) probes += m.counts[0] == 2020 && m.counts[1] == 1990;
  EXPECT_EQ(probes, 3);

  // A custom pose in an automatic plan ends the run before anything moves.
  auto custom = std::make_shared<testing::HeldRun>();
  custom->state.output_root = tmp.path();
  // The first entry becomes a custom pose. The move list is cleared so the check below sees only
  // this run's moves.
  plan.entries[0].pose = "corner";
  station->moves.clear();
  const RunOutcome refused = calibration_run_loop(ports, custom->state, plan);
  EXPECT_EQ(
      refused.line,
      "auto calibration only runs the five built-in targets (center/up/down/left/right); got custom pose 'corner'");
  EXPECT_TRUE(station->moves.empty());
  // The refusal leaves the run's progress in the failed phase.
  EXPECT_EQ(read_progress(custom->state).phase, RunPhase::failed);
}

}  // namespace
}  // namespace orx::station::runs
