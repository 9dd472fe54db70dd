// The shell command texts of a board upload and rollback, and the read-only plans built from them. The
// real upload and rollback run the same builders, so a plan and the work it announces cannot differ.
// Every value put into a command goes through shell_quote.
#pragma once

#include <string>
#include <vector>

#include "station/deploy/deploy_types.h"

namespace orx::station::deploy {

struct DeployPaths {
  std::string target;
  std::string remote_dir;
  std::string backup_dir;
  std::string staging_dir;
  std::string unit;
  std::vector<std::string> files;
  std::string reload_command;
};

// The delivery files, in this order.
const std::vector<std::string>& delivery_files();

inline constexpr std::string_view kAppPattern = "[v]orn_stereo_depth_live";

std::string mkdir_command(const DeployPaths& paths);
std::string checksum_command(const DeployPaths& paths);
// Copies each delivery file that the data folder has into the backup folder; the first failed copy
// fails the whole command.
std::string backup_command(const DeployPaths& paths);
std::string swap_command(const DeployPaths& paths);
// Copies the delivery files of the backup folder back; exits 3 before any copy when one is missing.
std::string restore_command(const DeployPaths& paths);
std::string pid_set_command();
std::string unit_state_command(const std::string& unit);
std::string confirmation_command(const std::string& unit, const std::string& pids_before);

std::vector<std::string> upload_plan_lines(const DeployPaths& paths);
DeployOutcome upload_plan_outcome(const std::string& target, std::vector<std::string> lines);

// What a rollback would run, for a dry run that names a backup.
std::vector<std::string> rollback_plan_lines(const DeployPaths& paths);
DeployOutcome rollback_plan_outcome(const std::string& target, const std::string& backup,
                                    std::vector<std::string> lines);

}  // namespace orx::station::deploy