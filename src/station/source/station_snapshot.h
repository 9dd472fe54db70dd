// The station snapshot: the record a station source fills on every poll. Its kinds (state, primary
// action, view mode, upload state) are values; their words, like the rest of the front end's object of
// it (derived readout, pose-table headers, default ranges, missing poses), are chosen at the edge.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/arm/arm_owner.h"
#include "station/config/pose_plan.h"
#include "station/live_camera/pane_image.h"
#include "station/source/deploy_transport.h"
#include "station/source/station_requests.h"

namespace orx::station::source {

// What the primary button does: start a run, continue with the next unit after one, or wait for the
// run under way.
enum class PrimaryAction { start, next_unit, wait };

struct StationSnapshot {
  StationState state = StationState::IDLE;
  std::string primary_label;
  bool primary_enabled = false;
  PrimaryAction primary_action = PrimaryAction::start;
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
  DeployState deploy_state = DeployState::idle;
  std::string deploy_line;
  std::string device_line;
  std::optional<std::string> device_readiness;
  std::string readout;
  std::vector<std::string> log;
  std::vector<PoseTableRow> pose_rows;
  std::optional<std::map<std::string, std::pair<int32_t, int32_t>>> joint_ranges;
  live_camera::PaneStatus pane_left, pane_right, pane_depth;
  PictureMode view_mode = PictureMode::stereo;
  bool view_pair = false;
  bool view_depth = false;
  uint16_t move_speed = 0, park_speed = 0, park_time_ms = 0, exact_speed = 0;
  bool manual_released = false;
  std::optional<uint64_t> manual_seconds_left;
  bool manual_pending = false;
};

}  // namespace orx::station::source