// The plan of one calibration run, built from the held configuration before the arm is claimed: the
// runnable poses in plan order, what the operator's skip list removed, the automatic 3 x 5 selection,
// and the refusals when no sound plan exists. Pure: no arm, no log, no serial bus.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "station/config/config.h"
#include "station/errors/result.h"

namespace orx::station {

struct RunPlanEntry {
  std::string movement;
  std::string pose;
  uint32_t index = 0;
  std::array<uint16_t, 6> counts{};
};

struct RunPlan {
  std::vector<RunPlanEntry> entries;
  std::vector<std::string> skipped_movements;
  std::vector<std::string> skipped_poses;
  CalibrationConfig calibration;
  std::chrono::duration<double> settle{0.3};
  std::vector<double> retry_delays_s{0.5, 1.0, 2.0, 3.0};
  uint16_t move_speed = 0;
  double timeout_s = 20.0;
  int64_t board_margin_px = 12;
  std::string zone_view;
  bool auto_mode = false;
  bool auto_upload = false;
  std::string origin;
  Counts6 park_counts{};                   // the safe pose, for the run manifest
  std::optional<std::string> config_path;  // the configuration file in use, for the run manifest
  std::string camera_serial;               // the camera in view when the run started; empty when unknown
};

// Why no run can start with this configuration and skip list: the command's error, and the reason the
// station log gives after "'<label>' refused: ".
struct RunPlanRefusal {
  std::string code;
  std::string message;
  std::optional<std::string> detail;
  std::string log_reason;
};

// The plan, or its refusal, with what the skip list did either way (both empty when the refusal came
// before the skip list was looked at), so the log can say it before the verdict.
struct RunPlanBuild {
  std::vector<std::string> skipped;          // "movement.pose" names taken out of this run, in plan order
  std::vector<std::string> unmatched_skips;  // skip-list names no runnable pose has, each once
  Result<RunPlan, RunPlanRefusal> plan;
};

// Built-in poses first in their fixed order, then custom ones by name, group by group; entries are
// numbered from 1. The origin, the configuration path, the camera and the automatic upload are the
// caller's to fill in.
RunPlanBuild build_run_plan(const StationConfig& config, const std::vector<std::string>& skip, bool auto_mode);

}  // namespace orx::station
