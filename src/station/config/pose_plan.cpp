// Building the pose plan: built-in poses first in a fixed order, then the custom ones by name.
#include "station/config/pose_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/utf8.h"

namespace orx::station {

// Each group adds its built-in poses in kBuiltinPoseNames order, then every other pose in the
// map's iteration order. Every row gets its own shared pose string, an empty status and running =
// false.
PosePlan build_pose_plan(const StationConfig& config) {
  PosePlan plan;
  for (const MovementGroup& g : config.movements) {
    auto add = [&](const std::string& pose, const Counts6& counts) {
      plan.planned.push_back(PoseTableRow{g.name, std::make_shared<const std::string>(pose), counts, "", false});
    };
    for (const char* b : kBuiltinPoseNames) {
      if (auto it = g.poses.find(b); it != g.poses.end()) add(it->first, it->second);
    }
    for (const auto& [pose, counts] : g.poses) {
      if (std::find_if(std::begin(kBuiltinPoseNames), std::end(kBuiltinPoseNames),
                       [&](const char* b) { return pose == b; }) == std::end(kBuiltinPoseNames))
        add(pose, counts);
    }
  }
  plan.problems = check_movement_groups(config.movements);
  plan.move_speed = config.move_speed;
  plan.park_speed = config.park_speed;
  plan.park_time_ms = config.park_time_ms;
  // A park time of 0 is treated as 1 to avoid dividing by zero. For example, 400 ms gives 20000 /
  // 400 = 50, and 0 ms gives 20000, which still fits in uint16_t.
  plan.exact_speed = static_cast<uint16_t>(20000 / std::max<unsigned>(config.park_time_ms, 1));
  return plan;
}

std::vector<std::string> check_movement_groups(const std::vector<MovementGroup>& groups) {
  // No groups at all is reported as the only problem.
  if (groups.empty()) return {"the config has no movement group at all"};
  std::vector<std::string> problems;
  for (const MovementGroup& g : groups) {
    if (base::trim_unicode_space(g.name).empty()) problems.push_back("a movement group has an empty name");
  }
  std::map<std::string, size_t> counts;
  // Duplicates are reported once per name, with their number, in the map's sorted name order.
  // Several blank names also count as duplicates of "".
  for (const MovementGroup& g : groups) ++counts[g.name];
  for (const auto& [name, n] : counts) {
    if (n > 1) problems.push_back(fmt::format("movement {} appears {} times", name, n));
  }
  return problems;
}

bool patch_pose_plan_cell(PosePlan& plan, const std::string& movement, const std::string& pose, int axis_index,
                          int16_t count) {
  // Only the six axes 0..5 can be set; any other index changes nothing.
  if (axis_index < 0 || axis_index > 5) return false;
  for (PoseTableRow& row : plan.planned) {
    if (row.movement == movement && row.pose && *row.pose == pose) {
      row.cells[axis_index] = count;
      return true;
    }
  }
  return false;
}

}  // namespace orx::station
