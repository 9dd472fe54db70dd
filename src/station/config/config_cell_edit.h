// One cell of a pose edited from what the operator typed: the input parsed against the current
// count and the joint's limits, the file written when the count changes, and the plan patched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "station/arm/arm_owner.h"
#include "station/config/config.h"
#include "station/config/pose_plan.h"

namespace orx::station {

struct CellInput {
  int32_t requested = 0;
  int16_t new_count = 0;
  bool trim = false;
  bool clamped = false;
};
// Normalises and parses what the operator typed for one axis (0..5) against the current count.
Result<CellInput, CellEditError> parse_cell_input(const std::string& input, int16_t current, JointLimit limits,
                                                  int axis_index);

struct CellEditOutcome {
  int32_t requested = 0;
  int32_t delta = 0;
  int16_t previous = 0;
  int16_t new_count = 0;
  int axis_index = 0;
  bool trim = false;
  bool clamped = false;
  bool changed = false;
  bool reloaded = false;
  std::optional<std::filesystem::path> backup;
};

// The file side of a cell edit: looks the pose up, parses the input, writes the file when the count
// changes and logs the result in the arm log. Reloading the configuration and swapping the plan are
// the station source's (it holds the locks); apply_cell_edit_to_plan is its last step.
Result<CellEditOutcome, ConfigError> edit_pose_cell_in_file(const StationConfig& config, ArmOwnerState& owner,
                                                            const std::string& group, const std::string& pose,
                                                            int axis_index, const std::string& input);
void apply_cell_edit_to_plan(PosePlan& plan, const std::string& group, const std::string& pose,
                             const CellEditOutcome& outcome, const std::optional<StationConfig>& reloaded);

}  // namespace orx::station