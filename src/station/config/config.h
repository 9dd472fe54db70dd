// The station configuration file: its raw TOML schema (strict types), the validated StationConfig
// that the arm control, the station source and the calibration runs read, and the shared pose rules.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"

namespace orx::station {

inline constexpr int16_t kMaxCount = 4095;

struct CalibrationConfig {
  std::string pattern;
  double spacing_mm = 0;
  uint32_t min_pairs = 0;
  double min_pitch_px = 0;
  double expect_baseline_mm = 0;
  double baseline_tolerance_mm = 0;
};

// ---- raw records: every key optional, absence is validation's business ----

struct PoseTable {
  int16_t x = 0, y = 0, z = 0, pitch_tenths = 0, roll = 0, claw = 0;
};
using PoseSpec = std::variant<Counts6, PoseTable>;

struct RawRobot {
  std::optional<std::string> id, calibration_path;
  std::optional<double> timeout_s, settle_s;
  std::optional<int64_t> board_margin_px;
  std::optional<std::string> zone_view;
  std::optional<std::vector<int64_t>> park_counts;
  std::optional<MoveMode> park_mode;
  std::optional<int64_t> park_time_ms, park_speed, move_speed;
  std::optional<Counts6> park_counts_tolerance;
  std::optional<bool> park_confirm_required;
  std::optional<std::string> park_confirm_channel;
  std::optional<std::vector<JointLimit>> joint_limits;
  std::optional<double> manual_limit_s;
  std::optional<std::vector<int64_t>> park;
  std::optional<double> park_timeout_s;
  std::optional<bool> park_on_exit;
  std::optional<std::string> move_mode;
  std::optional<bool> soft_approach;
  std::optional<int64_t> speed_limit_counts;
  std::optional<double> trajectory_ramp_s;
  std::optional<int64_t> staging_travel_counts, acceleration, position_p_coefficient, position_i_coefficient,
      position_d_coefficient, min_pitch_px;
  std::optional<std::string> calibrated_at;
  toml::table joints;
  toml::table extra;  // keys no field names, ascending
};

struct RawMovement {
  std::optional<std::string> name;
  std::optional<std::map<std::string, PoseSpec>> coords;
  std::optional<std::vector<int64_t>> center, left, right, up, down;
  toml::table extra;  // arrays among these are custom poses
};

struct RawStationConfig {
  RawRobot robot;
  std::vector<RawMovement> movements;
  std::optional<CalibrationConfig> calibration;
};

// ---- validated configuration ----

enum class ConfirmChannel { Cache0B, Direct38 };

struct MovementGroup {
  std::string name;                      // as written, not trimmed
  std::map<std::string, Counts6> poses;  // ascending by name
};

// The smallest [robot].timeout_s: every arm move waits out its travel within this time-out and reads
// the positions (500 ms) before it, and no travel is estimated shorter than 300 ms. Below this the
// waits shrink to nothing and pictures would be taken while the arm still moves.
inline constexpr double kMinMoveTimeoutS = 1.0;
// The largest [robot].timeout_s: the program's exit waits for a move under way and then for the park,
// each up to this time-out, before it may end; an operator does not wait longer than that.
inline constexpr double kMaxMoveTimeoutS = 300.0;

struct StationConfig {
  std::optional<std::filesystem::path> config_path;
  std::string id;
  std::optional<std::string> calibration_path;
  double timeout_s = 20.0;
  double settle_s = 0.3;
  double manual_limit_s = 600.0;
  int64_t board_margin_px = 12;
  std::string zone_view = "rotated-180";
  std::string port;
  Counts6 park_counts{};
  JointLimits joint_limits{};
  Counts6 park_counts_tolerance{20, 20, 20, 20, 20, 20};
  bool park_counts_tolerance_provisional = true;
  bool park_confirm_required = false;
  ConfirmChannel park_confirm_channel = ConfirmChannel::Cache0B;
  MoveMode park_mode = MoveMode::exact;
  uint16_t park_time_ms = 800;
  uint16_t park_speed = 300;
  uint16_t move_speed = 0;
  std::optional<std::vector<int64_t>> park;
  std::optional<double> park_timeout_s;
  std::optional<bool> park_on_exit;
  std::optional<std::string> move_mode;
  std::optional<bool> soft_approach;
  std::optional<int64_t> speed_limit_counts, staging_travel_counts, acceleration, position_p_coefficient,
      position_i_coefficient, position_d_coefficient, min_pitch_px;
  std::optional<double> trajectory_ramp_s;
  std::optional<std::string> calibrated_at;
  toml::table joints;
  toml::table extra;
  std::vector<MovementGroup> movements;
  CalibrationConfig calibration;
};

// Reads the whole file; text that is not UTF-8 is a read failure.
Result<std::string, ConfigError> read_config_text(const std::filesystem::path& path);
// Parses with the schema's strict types; `path` only names the file in the message.
Result<RawStationConfig, ConfigError> load_station_config_toml(const std::string& text,
                                                               const std::filesystem::path& path);

Result<StationConfig, ConfigError> validate_station_config(const std::filesystem::path& path);
// The same checks on text held in memory; the result has no config_path.
Result<StationConfig, ConfigError> validate_station_config_text(const std::string& text);

Result<std::filesystem::path, ConfigError> writeback_target(const StationConfig& config);

// Six counts 0..=4095; the reason text on failure.
Result<Counts6, std::string> parse_six_counts(const std::vector<int64_t>& values);
bool is_valid_pose_name(std::string_view name);
// A movement group name an operator gives: the pose-name characters and length, and neither a built-in
// pose name nor a number alone, which would read as a pose or an index wherever a pose's label
// ("group.pose") is shown.
bool is_valid_movement_name(std::string_view name);
// The largest configuration file the reader accepts; a write-back never produces a larger one.
inline constexpr size_t kMaxConfigFileBytes = size_t(4) << 20;
inline constexpr const char* kBuiltinPoseNames[5] = {"center", "up", "down", "left", "right"};

// The TOML type name an error text uses for a value: string, integer, float, boolean, datetime, array, table.
const char* toml_kind_name(const toml::node& node);

struct WriteOutcome {
  std::filesystem::path backup;
};

struct RobotSettingsWriteback {
  std::filesystem::path config_path;
  std::optional<WriteOutcome> write;
  std::optional<uint16_t> previous_move_speed;
  uint16_t applied_speed = 0;
  bool clamped = false;
  uint16_t park_time_ms = 0;
};
RobotSettingsWriteback new_robot_settings_writeback(std::filesystem::path path, std::optional<WriteOutcome> write,
                                                    std::optional<int64_t> previous_move_speed, uint16_t applied_speed,
                                                    bool clamped, uint16_t park_time_ms);

}  // namespace orx::station