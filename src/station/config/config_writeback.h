// Write-back of the station configuration: poses added and deleted, groups copied and the [robot]
// speeds set. Every write is re-parsed and checked before it replaces the file, through a ".bak"
// backup (see config_file_write.h); the text edits are in config_line_edits.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/config/config.h"

namespace orx::station {

// The group of that name in the parsed file; null when there is none.
const RawMovement* find_group(const RawStationConfig& raw, const std::string& group);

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

struct RobotSpeedWrite {
  std::optional<std::filesystem::path> backup;  // absent: nothing needed writing
  std::optional<int64_t> previous_move_speed;   // the file's move_speed when it was an integer 0..=65535
};
// Writes move_speed and park_speed = speed and park_time_ms, re-parsed and checked before the file is
// replaced; nothing is written when the file already holds these values. The caller holds lock_config_file.
Result<RobotSpeedWrite, ConfigError> write_robot_speed_keys(const std::filesystem::path& path, uint16_t speed,
                                                            uint16_t park_time_ms);

}  // namespace orx::station