// Building a calibration run's plan from the configuration and the operator's skip list; see run_plan.h.
#include "station/config/run_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "station/config/pose_plan.h"

namespace orx::station {
namespace {

// The separator goes only between items, so an empty list gives "" and one item gives that item
// alone.
std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

// Refusals made before the skip split leave both lists empty by default. Later refusals still
// report what was skipped and which skip names matched nothing.
RunPlanBuild refused(std::string code, std::string message, std::optional<std::string> detail, std::string log_reason,
                     std::vector<std::string> skipped = {}, std::vector<std::string> unmatched = {}) {
  return RunPlanBuild{
      std::move(skipped), std::move(unmatched),
      fail(RunPlanRefusal{std::move(code), std::move(message), std::move(detail), std::move(log_reason)})};
}

// Every taught pose with counts inside 0..=4095, in plan order; the out-of-range cells as problems.
std::vector<RunPlanEntry> runnable_table(const StationConfig& config, std::vector<std::string>& skipped_movements,
                                         std::vector<std::string>& problems) {
  std::vector<RunPlanEntry> table;
  for (const MovementGroup& g : config.movements) {
    // A group with no poses is not a problem. It is listed among the skipped movements and adds no
    // rows.
    if (g.poses.empty()) {
      skipped_movements.push_back(g.name);
      continue;
    }
    std::vector<std::string> names;
    // The rows follow the same order as the pose plan: built-in poses first, then the others.
    for (const char* b : kBuiltinPoseNames)
      if (g.poses.count(b)) names.emplace_back(b);
    for (const auto& [name, counts] : g.poses)
      if (std::find(std::begin(kBuiltinPoseNames), std::end(kBuiltinPoseNames), name) == std::end(kBuiltinPoseNames))
        names.push_back(name);
    for (const auto& name : names) {
      const Counts6& counts = g.poses.at(name);
      std::optional<std::string> problem;
      // Only the first axis out of range is reported for each pose, and that pose is left out of
      // the table. For example, axis index 2 holding 5000 gives "axis 3 count 5000 is outside the
      // valid range 0..=kMaxCount".
      for (int axis = 0; axis < 6 && !problem; ++axis) {
        if (counts[axis] < 0 || counts[axis] > kMaxCount)
          problem = fmt::format(
              "invalid pose counts: {} in {}.{} (no truncation, no zero padding)",
              fmt::format("axis {} count {} is outside the valid range {}..={}", axis + 1, counts[axis], 0, kMaxCount),
              g.name, name);
      }
      if (problem) {
        problems.push_back(*problem);
        continue;
      }
      RunPlanEntry e;
      e.movement = g.name;
      e.pose = name;
      // The cast cannot wrap, because every count was checked above to lie in 0..=kMaxCount.
      for (int axis = 0; axis < 6; ++axis) e.counts[axis] = static_cast<uint16_t>(counts[axis]);
      table.push_back(std::move(e));
    }
  }
  return table;
}

// The automatic run: the five built-in poses of the first three groups, in that order; the missing ones
// as the reason when there are not all fifteen.
std::optional<std::string> select_automatic(const StationConfig& config, const std::vector<RunPlanEntry>& kept,
                                            std::vector<RunPlanEntry>& entries) {
  if (config.movements.size() < 3)
    return fmt::format("automatic calibration needs 3 distances (the config only has {} movement groups)",
                       config.movements.size());
  std::vector<std::string> missing;
  // Groups after the third are ignored. The lookup by group name finds one group, because
  // duplicate names were refused before this runs. Entries are still filled in when some poses are
  // missing, but then the caller refuses the run.
  for (size_t gi = 0; gi < 3; ++gi) {
    for (const char* b : kBuiltinPoseNames) {
      const auto& g = config.movements[gi];
      auto found = std::find_if(kept.begin(), kept.end(),
                                [&](const RunPlanEntry& e) { return e.movement == g.name && e.pose == b; });
      if (found == kept.end()) {
        missing.push_back(fmt::format("{}.{}", g.name, b));
      } else {
        entries.push_back(*found);
      }
    }
  }
  if (missing.empty()) return std::nullopt;
  return fmt::format(
      "automatic calibration needs all five built-in poses taught for every distance; still "
      "missing: {}",
      join(missing, ", "));
}

// The table split by this run's skip list: the poses kept, those skipped, and the skip names that
// match no pose (each once, in the order given).
struct SkipSplit {
  std::vector<RunPlanEntry> kept;
  std::vector<std::string> skipped;
  std::vector<std::string> unmatched;
};

SkipSplit split_skips(const std::vector<RunPlanEntry>& table, const std::vector<std::string>& skip_poses) {
  // Each pose is named "group.pose" and compared with the skip list. The set merges skip names
  // that repeat.
  const std::set<std::string> skip(skip_poses.begin(), skip_poses.end());
  SkipSplit out;
  std::set<std::string> matched;
  for (auto& e : table) {
    const std::string name = fmt::format("{}.{}", e.movement, e.pose);
    if (skip.count(name)) {
      out.skipped.push_back(name);
      matched.insert(name);
    } else {
      out.kept.push_back(e);
    }
  }
  // For example, skip ["a.up", "zz", "zz"] with a table holding a.up gives skipped ["a.up"] and
  // unmatched ["zz"].
  for (const auto& name : skip_poses)
    if (!matched.count(name) && std::find(out.unmatched.begin(), out.unmatched.end(), name) == out.unmatched.end())
      out.unmatched.push_back(name);
  return out;
}

// The configuration's settings a run works with.
void take_run_settings(const StationConfig& config, bool auto_mode, RunPlan& plan) {
  plan.calibration = config.calibration;
  // settle_s becomes a duration in seconds.
  plan.settle = std::chrono::duration<double>(config.settle_s);
  plan.move_speed = config.move_speed;
  plan.timeout_s = config.timeout_s;
  plan.board_margin_px = config.board_margin_px;
  plan.zone_view = config.zone_view;
  plan.auto_mode = auto_mode;
  plan.park_counts = config.park_counts;
}

}  // namespace

// The checks run in a fixed order: group structure, then the counts in the pose table, then the
// skip list, then the extra rules of the automatic mode. Each check refuses with its own code.
RunPlanBuild build_run_plan(const StationConfig& config, const std::vector<std::string>& skip_poses, bool auto_mode) {
  const auto structural = check_movement_groups(config.movements);
  if (!structural.empty())
    return refused("station_config_incomplete",
                   fmt::format("The config still has {} structural problems, so calibration cannot start(missing "
                               "poses do not count: that just means \"not run this round\", see the snapshot's "
                               "poses.missing)",
                               structural.size()),
                   join(structural, "; "),
                   fmt::format("the config still has {} structural problems", structural.size()));

  RunPlan plan;
  std::vector<std::string> problems;
  std::vector<RunPlanEntry> table = runnable_table(config, plan.skipped_movements, problems);
  // An empty table is added as a problem, so the same refusal covers it and a table with counts
  // out of range.
  if (table.empty())
    problems.push_back(
        "no runnable pose: none of the configured movements has any pose counts (teach at least one "
        "group first)");
  if (!problems.empty())
    return refused("station_run_poses_unusable",
                   "The run pose table cannot be used for calibration: cells with out-of-range counts must be fixed "
                   "to 0..=4095,and when no pose is runnable, teach at least one group first (a value is never "
                   "guessed for you here)",
                   join(problems, "; "),
                   fmt::format("the run pose table has {} problems (counts out of range, or not a single runnable "
                               "pose;this table is never used to drive real hardware)",
                               problems.size()));

  auto [kept, skipped, unmatched] = split_skips(table, skip_poses);
  if (kept.empty()) {
    std::string detail = fmt::format("skipping {} poses this time: {}", skipped.size(), join(skipped, ", "));
    return refused("station_run_poses_all_skipped",
                   "Not a single pose is checked for this calibration: all were excluded from this run,so calibration "
                   "will not start (check at least one cell in the UI to run it)",
                   std::move(detail), "every pose was unchecked, calibration will not start", std::move(skipped),
                   std::move(unmatched));
  }
  if (!auto_mode) {
    // A manual run takes every kept pose, in table order.
    plan.entries = std::move(kept);
  } else {
    // The automatic run checks skips first, so a skipped built-in pose is refused as a skip and
    // not reported as missing.
    if (!skipped.empty()) {
      std::string detail =
          fmt::format("automatic calibration cannot skip poses, but the list has: {}", join(skipped, ", "));
      return refused("station_auto_poses_skipped",
                     "automatic calibration must run the full 3 distances x 5 points: no pose may be skipped", detail,
                     detail, std::move(skipped), std::move(unmatched));
    }
    if (auto message = select_automatic(config, kept, plan.entries))
      return refused("station_auto_poses_incomplete",
                     "automatic calibration requires 3 distances, each with all 5 built-in poses taught", *message,
                     *message, std::move(skipped), std::move(unmatched));
  }
  // Indexes start at 1: the first entry gets 1.
  uint32_t index = 0;
  for (auto& e : plan.entries) e.index = ++index;
  // skipped is copied here because it is moved into the result on the next line.
  plan.skipped_poses = skipped;
  take_run_settings(config, auto_mode, plan);
  return RunPlanBuild{std::move(skipped), std::move(unmatched), std::move(plan)};
}

}  // namespace orx::station
