// The calibration run's plan from a configuration and a skip list: plan order, what the skip list
// takes out, the automatic 3 x 5 selection, and every refusal with its code, detail and log reason.
#include "station/config/run_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orx::station {
namespace {

using ::testing::ElementsAreArray;

// Six axis counts whose first three axes climb from base while the last three stay at 2048, so
// poses built from different bases differ. For example, at(1000) is {1000, 1001, 1002, 2048, 2048,
// 2048}.
Counts6 at(int16_t base) {
  return {base, int16_t(base + 1), int16_t(base + 2), 2048, 2048, 2048};
}

// Gives each listed pose the next base in turn, so group("near", {"zeta", "right"}) maps zeta to
// at(1000) and right to at(1001). Poses are stored by name, so the plan's order cannot come from
// the order of this list.
MovementGroup group(std::string name, std::vector<std::string> poses, int16_t base = 1000) {
  MovementGroup g;
  g.name = std::move(name);
  for (const auto& pose : poses) g.poses[pose] = at(base++);
  return g;
}

// The five built-in pose names, in the order the plan lists them when they are present. Automatic
// mode needs all five in each of three groups.
const std::vector<std::string> kFive = {"center", "up", "down", "left", "right"};

// Only the movement groups are set; every other setting keeps StationConfig's defaults.
StationConfig config_with(std::vector<MovementGroup> groups) {
  StationConfig c;
  c.movements = std::move(groups);
  return c;
}

// Flattens a plan to movement.pose labels in entry order, the same form that the skip list and
// refusal details use.
std::vector<std::string> names_of(const RunPlan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan.entries) out.push_back(e.movement + "." + e.pose);
  return out;
}

// The poses are given scrambled so the ordering rule shows: built-in names first in kFive order
// (center, up, right), then the rest by name (alpha, zeta). A group with no poses is not an error
// while another group has some; it only ends up in skipped_movements.
TEST(BuildRunPlan, OrdersBuiltinPosesFirstAndCarriesTheRunSettings) {
  StationConfig c = config_with(
      {group("near", {"zeta", "right", "alpha", "center", "up"}), group("empty", {}), group("far", {"left"})});
  c.settle_s = 0.75;
  c.move_speed = 420;
  c.timeout_s = 12.5;
  c.board_margin_px = 30;
  c.zone_view = "upright";
  c.park_counts = {2048, 1500, 2500, 2048, 2048, 1800};
  c.calibration.pattern = "9x6";
  c.calibration.min_pairs = 7;

  // Empty skip list and manual mode, so nothing may be skipped or reported.
  RunPlanBuild built = build_run_plan(c, {}, false);
  ASSERT_TRUE(built.plan.ok()) << built.plan.error().message;
  const RunPlan& plan = *built.plan;
  EXPECT_THAT(names_of(plan),
              ElementsAreArray({"near.center", "near.up", "near.right", "near.alpha", "near.zeta", "far.left"}));
  // Indexes start at 1 and run on across groups, so far.left, the sixth entry, gets 6.
  for (size_t i = 0; i < plan.entries.size(); ++i) EXPECT_EQ(plan.entries[i].index, i + 1);
  const Counts6 center = c.movements[0].poses.at("center");
  // Counts pass through, only cast to unsigned. near.center was the fourth name given, so its base
  // is 1003 and axis 0 must read 1003.
  for (int axis = 0; axis < 6; ++axis) EXPECT_EQ(plan.entries[0].counts[axis], uint16_t(center[axis]));
  EXPECT_THAT(plan.skipped_movements, ElementsAreArray({"empty"}));
  EXPECT_TRUE(plan.skipped_poses.empty());
  EXPECT_TRUE(built.skipped.empty());
  EXPECT_TRUE(built.unmatched_skips.empty());
  // 0.75 is exact in binary, so comparing the settle seconds with EXPECT_EQ is sound.
  EXPECT_EQ(plan.settle.count(), 0.75);
  EXPECT_EQ(plan.move_speed, 420);
  EXPECT_EQ(plan.timeout_s, 12.5);
  EXPECT_EQ(plan.board_margin_px, 30);
  EXPECT_EQ(plan.zone_view, "upright");
  EXPECT_EQ(plan.park_counts, c.park_counts);
  EXPECT_EQ(plan.calibration.pattern, "9x6");
  EXPECT_EQ(plan.calibration.min_pairs, 7u);
  EXPECT_FALSE(plan.auto_mode);
  EXPECT_FALSE(plan.auto_upload);  // the caller's to set
}

// Skip names must equal a movement.pose label exactly. A match leaves the plan and is listed both
// in built.skipped and in the plan's skipped_poses. A name that matches nothing goes to
// unmatched_skips once, in first-seen order: near.gone comes before ghost.up even though sorting
// would put ghost.up first.
TEST(BuildRunPlan, SkipListTakesPosesOutAndReportsNamesItDoesNotKnow) {
  struct Case {
    const char* what;
    std::vector<std::string> skip;
    std::vector<std::string> planned, skipped, unmatched;
  };
  // near has two built-in poses and one custom pose, so the unskipped plan reads near.center,
  // near.up, near.custom, far.center.
  const StationConfig c = config_with({group("near", {"center", "up", "custom"}), group("far", {"center"})});
  for (const Case& k : {
           Case{"nothing skipped", {}, {"near.center", "near.up", "near.custom", "far.center"}, {}, {}},
           // The skipped names come back in plan order, not in the order the list gave them.
           Case{
               "two skipped", {"far.center", "near.up"}, {"near.center", "near.custom"}, {"near.up", "far.center"}, {}},
           Case{"stale names, each reported once",
                {"near.gone", "near.center", "near.gone", "ghost.up"},
                {"near.up", "near.custom", "far.center"},
                {"near.center"},
                {"near.gone", "ghost.up"}},
           // A name is movement.pose exactly: the bare pose or another group's pose is not a match.
           Case{"bare pose name", {"center"}, {"near.center", "near.up", "near.custom", "far.center"}, {}, {"center"}},
       }) {
    SCOPED_TRACE(k.what);
    RunPlanBuild built = build_run_plan(c, k.skip, false);
    ASSERT_TRUE(built.plan.ok()) << built.plan.error().message;
    EXPECT_THAT(names_of(*built.plan), ElementsAreArray(k.planned));
    EXPECT_THAT(built.skipped, ElementsAreArray(k.skipped));
    // The plan holds the same skipped list the build reports, so anything reading only the plan
    // still sees what was left out.
    EXPECT_THAT(built.plan->skipped_poses, ElementsAreArray(k.skipped));
    EXPECT_THAT(built.unmatched_skips, ElementsAreArray(k.unmatched));
  }
}

// d1 has an extra custom pose and there is a fourth group d4. Automatic mode drops both and takes
// the kFive poses of d1, d2 and d3 in that order.
TEST(BuildRunPlan, AutomaticModeTakesTheFiveBuiltinPosesOfTheFirstThreeGroups) {
  std::vector<std::string> five_and_custom = kFive;
  five_and_custom.push_back("extra");
  const StationConfig c = config_with(
      {group("d1", five_and_custom), group("d2", kFive, 1100), group("d3", kFive, 1200), group("d4", kFive, 1300)});
  RunPlanBuild built = build_run_plan(c, {}, true);
  ASSERT_TRUE(built.plan.ok()) << built.plan.error().message;
  std::vector<std::string> expected;
  for (const char* g : {"d1", "d2", "d3"})
    for (const auto& pose : kFive) expected.push_back(std::string(g) + "." + pose);
  EXPECT_THAT(names_of(*built.plan), ElementsAreArray(expected));
  // 3 groups x 5 poses, so the last index is 15.
  EXPECT_EQ(built.plan->entries.back().index, 15u);
  EXPECT_TRUE(built.plan->auto_mode);
  // Names that match nothing are only reported; they are not a skip.
  RunPlanBuild stale = build_run_plan(c, {"d9.center"}, true);
  ASSERT_TRUE(stale.plan.ok()) << stale.plan.error().message;
  // Automatic mode refuses a skip that matches a pose, but a name matching nothing does not count
  // as one, so the plan is still built.
  EXPECT_THAT(stale.unmatched_skips, ElementsAreArray({"d9.center"}));
}

TEST(BuildRunPlan, RefusesWithoutASoundPlan) {
  struct Case {
    const char* what;
    StationConfig config;
    std::vector<std::string> skip;
    bool auto_mode;
    const char* code;
    std::string detail;
    std::string log_reason;
    std::vector<std::string> skipped;
  };
  // Two cells are set one past each end of 0..=4095: near.center axis 0 is -1 and near.up axis 3
  // is 4096. The expected detail numbers axes from 1 (axis 1, axis 4) and lists center before up.
  StationConfig out_of_range = config_with({group("near", {"center", "up", "down"})});
  out_of_range.movements[0].poses["up"][3] = 4096;
  out_of_range.movements[0].poses["center"][0] = -1;
  const std::vector<std::string> center_up = {"center", "up"};
  // Two full groups plus a third whose poses each case chooses, for the automatic checks that look
  // at every distance.
  const auto three = [&](std::vector<std::string> last) {
    return config_with({group("d1", kFive), group("d2", kFive), group("d3", std::move(last))});
  };
  // Worked counts: an empty config has one structural problem. The duplicate case has two: a name
  // of one space counts as empty, and name a appears twice. The out-of-range config has two bad
  // cells. The all-skipped case reports its skips in plan order (center, up), not the order of the
  // list. The missing-poses case lists d3's absent poses in kFive order.
  const std::vector<Case> cases = {
      {"no movement group",
       config_with({}),
       {},
       false,
       "station_config_incomplete",
       "the config has no movement group at all",
       "the config still has 1 structural problems",
       {}},
      {"duplicate and blank group names",
       config_with({group("a", {"center"}), group("a", {"up"}), group(" ", {"up"})}),
       {},
       false,
       "station_config_incomplete",
       "a movement group has an empty name; movement a appears 2 times",
       "the config still has 2 structural problems",
       {}},
      {"counts outside 0..=4095",
       out_of_range,
       {},
       false,
       "station_run_poses_unusable",
       "invalid pose counts: axis 1 count -1 is outside the valid range 0..=4095 in near.center (no truncation, no "
       "zero padding); invalid pose counts: axis 4 count 4096 is outside the valid range 0..=4095 in near.up (no "
       "truncation, no zero padding)",
       "the run pose table has 2 problems (counts out of range, or not a single runnable pose;this table is never "
       "used to drive real hardware)",
       {}},
      {"nothing taught",
       config_with({group("near", {}), group("far", {})}),
       {},
       false,
       "station_run_poses_unusable",
       "no runnable pose: none of the configured movements has any pose counts (teach at least one group first)",
       "the run pose table has 1 problems (counts out of range, or not a single runnable pose;this table is never "
       "used to drive real hardware)",
       {}},
      {"every pose skipped",
       config_with({group("near", center_up)}),
       {"near.up", "near.center"},
       false,
       "station_run_poses_all_skipped",
       "skipping 2 poses this time: near.center, near.up",
       "every pose was unchecked, calibration will not start",
       {"near.center", "near.up"}},
      {"automatic run with a skip",
       three(kFive),
       {"d2.left"},
       true,
       "station_auto_poses_skipped",
       "automatic calibration cannot skip poses, but the list has: d2.left",
       "automatic calibration cannot skip poses, but the list has: d2.left",
       {"d2.left"}},
      {"automatic run with two distances",
       config_with({group("d1", kFive), group("d2", kFive)}),
       {},
       true,
       "station_auto_poses_incomplete",
       "automatic calibration needs 3 distances (the config only has 2 movement groups)",
       "automatic calibration needs 3 distances (the config only has 2 movement groups)",
       {}},
      {"automatic run with poses missing",
       three(center_up),
       {},
       true,
       "station_auto_poses_incomplete",
       "automatic calibration needs all five built-in poses taught for every distance; still missing: d3.down, "
       "d3.left, d3.right",
       "automatic calibration needs all five built-in poses taught for every distance; still missing: d3.down, "
       "d3.left, d3.right",
       {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RunPlanBuild built = build_run_plan(k.config, k.skip, k.auto_mode);
    ASSERT_FALSE(built.plan.ok());
    const RunPlanRefusal& r = built.plan.error();
    EXPECT_EQ(r.code, k.code);
    EXPECT_EQ(r.detail.value_or("<none>"), k.detail);
    EXPECT_EQ(r.log_reason, k.log_reason);
    // Only non-emptiness is checked here; the next test pins the exact texts.
    EXPECT_FALSE(r.message.empty());
    EXPECT_THAT(built.skipped, ElementsAreArray(k.skipped));
  }
}

// Pins the operator message for each refusal family. The fourth case has both a skip and a single
// group, and the expected text is the skip message, so the skip check must come before the
// distance check.
TEST(BuildRunPlan, RefusalMessagesAreTheOperatorTexts) {
  struct Case {
    StationConfig config;
    std::vector<std::string> skip;
    bool auto_mode;
    const char* message;
  };
  for (const Case& k : std::vector<Case>{
           {config_with({}),
            {},
            false,
            "The config still has 1 structural problems, so calibration cannot start(missing poses do not count: that "
            "just means \"not run this round\", see the snapshot's poses.missing)"},
           {config_with({group("near", {})}),
            {},
            false,
            "The run pose table cannot be used for calibration: cells with out-of-range counts must be fixed to "
            "0..=4095,and when no pose is runnable, teach at least one group first (a value is never guessed for you "
            "here)"},
           {config_with({group("near", {"up"})}),
            {"near.up"},
            false,
            "Not a single pose is checked for this calibration: all were excluded from this run,so calibration will "
            "not start (check at least one cell in the UI to run it)"},
           {config_with({group("near", {"up", "down"})}),
            {"near.up"},
            true,
            "automatic calibration must run the full 3 distances x 5 points: no pose may be skipped"},
           {config_with({group("near", {"up"})}),
            {},
            true,
            "automatic calibration requires 3 distances, each with all 5 built-in poses taught"},
       }) {
    RunPlanBuild built = build_run_plan(k.config, k.skip, k.auto_mode);
    // The expected text is printed on failure, which identifies the case since there is no trace.
    ASSERT_FALSE(built.plan.ok()) << k.message;
    EXPECT_EQ(built.plan.error().message, k.message);
  }
}

}  // namespace
}  // namespace orx::station
