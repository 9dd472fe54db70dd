// The station snapshot: the record a station source fills on every poll. The front end's object of it
// (derived readout, primary action word, pose-table headers, default ranges, missing poses) is built at
// the edge.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/live_camera/pane_image.h"
#include "station/config/pose_plan.h"

namespace orx::station::source {

struct StationSnapshot {
  std::string state = "IDLE";
  std::string state_label = "Idle";
  std::string primary_label;
  bool primary_enabled = false;
  uint8_t primary_action = 0;  // 0 start, 1 continue, 2 wait
  std::string progress;
  std::string message;
  uint64_t index = 0;
  uint64_t total = 0;
  std::string label;
  std::string movement;
  std::string pose;
  uint64_t captured = 0;
  bool result_ok = false;
  std::string result_line;
  std::string result_run_dir;
  std::string deploy_state = "idle";
  std::string deploy_line;
  std::string device_line;
  std::optional<std::string> device_readiness;
  std::string readout;
  std::vector<std::string> log;
  std::vector<PoseTableRow> pose_rows;
  std::optional<std::map<std::string, std::pair<int32_t, int32_t>>> joint_ranges;
  live_camera::PaneStatus pane_left, pane_right, pane_depth;
  uint8_t view_mode = 0;  // 1 depth, anything else stereo
  bool view_pair = false;
  bool view_depth = false;
  uint16_t move_speed = 0, park_speed = 0, park_time_ms = 0, exact_speed = 0;
  bool manual_released = false;
  std::optional<uint64_t> manual_seconds_left;
  bool manual_pending = false;
};

}  // namespace orx::station::source