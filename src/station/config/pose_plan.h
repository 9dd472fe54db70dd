// The pose plan: every taught pose of the configuration in plan order, the problems found in the
// movement groups, and the speeds that go with them. The station snapshot shows it as the pose table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/config/config.h"

namespace orx::station {

struct PoseTableRow {
  std::string movement;
  std::shared_ptr<const std::string> pose;  // shared by reference
  Counts6 cells{};
  std::string status;
  bool running = false;
};

struct PosePlan {
  std::vector<PoseTableRow> planned;
  std::vector<std::string> problems;
  uint16_t move_speed = 0;
  uint16_t park_speed = 0;
  uint16_t park_time_ms = 0;
  uint16_t exact_speed = 0;
};

PosePlan build_pose_plan(const StationConfig& config);
std::vector<std::string> check_movement_groups(const std::vector<MovementGroup>& groups);

// Sets one axis of the first row with these names; false when no row matches.
bool patch_pose_plan_cell(PosePlan& plan, const std::string& movement, const std::string& pose, int axis_index,
                          int16_t count);

}  // namespace orx::station