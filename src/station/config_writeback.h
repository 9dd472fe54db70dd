// Line-based edits of the station configuration file: pose keys of [[movements]] groups, group
// copies and single-cell edits. Comments, blank lines, key order, indentation and line ends survive;
// every write is re-parsed and checked before it replaces the file, through a ".bak" backup.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/arm_owner.h"
#include "station/config.h"
#include "station/pose_plan.h"

namespace orx::station {

std::vector<std::string> split_config_lines(const std::string& text);
std::string line_terminator(const std::string& line);
size_t insertion_line_in_block(const std::vector<std::string>& lines, size_t block_start, size_t block_end);

struct MovementBlock {
  size_t first = 0;    // first line after the [[movements]] header
  size_t end = 0;      // one past the last line
  size_t ordinal = 0;  // which [[movements]] table of the file (0-based)
};
std::optional<MovementBlock> locate_movement_block(const std::vector<std::string>& lines, const std::string& group);

std::string render_pose_counts(const Counts6& counts);
// A TOML basic string: the text in double quotes with every character that needs it escaped.
std::string toml_basic_string(const std::string& text);

Result<std::string, ConfigError> write_pose_key(const std::string& text, const std::filesystem::path& path,
                                                const std::string& group, const std::string& pose,
                                                const Counts6& counts);
Result<std::string, ConfigError> remove_pose_key(const std::string& text, const std::filesystem::path& path,
                                                 const std::string& group, const std::string& pose);

// The one lock per configuration file that covers read, modify, write and rename.
std::unique_lock<std::mutex> lock_config_file(const std::filesystem::path& path);

// Backs the file up to "<path>.bak", writes the new text to a unique temporary sibling and renames it
// over the file. Returns the backup path. The caller holds lock_config_file.
Result<std::filesystem::path, ConfigError> write_config_file(const std::filesystem::path& path,
                                                             const std::string& new_text);

std::optional<Counts6> pose_counts_in_file(const RawStationConfig& file, const std::string& group,
                                           const std::string& pose);
Result<Counts6, ConfigError> find_pose_counts(const StationConfig& config, const std::string& group,
                                              const std::string& pose);

Status<ConfigError> add_pose_to_movement(const std::filesystem::path& path, const std::string& group,
                                         const std::string& pose, const std::vector<int64_t>& counts);
Status<ConfigError> delete_pose_from_movement(const std::filesystem::path& path, const std::string& group,
                                              const std::string& pose);
Result<std::string, ConfigError> append_movement_group(const std::filesystem::path& path, const std::string& source,
                                                       const std::string& requested_name);

// ---- [robot] keys ----

// Rewrites (or inserts) one integer key of the [robot] table, keeping the line's indentation and end.
// The table ends at the next header line; a "[" that continues a multi-line array does not end it.
Result<std::string, ConfigError> write_robot_key(const std::string& text, const std::filesystem::path& path,
                                                 const std::string& key, int64_t value);

struct RobotSpeedWrite {
  std::optional<std::filesystem::path> backup;  // absent: nothing needed writing
  std::optional<int64_t> previous_move_speed;   // the file's move_speed when it was an integer 0..=65535
};
// Writes move_speed and park_speed = speed and park_time_ms, re-parsed and checked before the file is
// replaced; nothing is written when the file already holds these values. The caller holds lock_config_file.
Result<RobotSpeedWrite, ConfigError> write_robot_speed_keys(const std::filesystem::path& path, uint16_t speed,
                                                            uint16_t park_time_ms);

// ---- one cell of a pose ----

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
