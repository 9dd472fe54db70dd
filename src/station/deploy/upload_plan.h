// The shell command texts of a board upload and rollback, and the read-only plans built from them. The
// real upload and rollback run the same builders, so a plan and the work it announces cannot differ.
// Every value put into a command goes through shell_quote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board_files.h"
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
  // The data folder had none of the files (the board's first upload): the backup step kept no folder,
  // and there is nothing to roll back to.
  bool backup_empty = false;
};

// The delivery files, in this order.
const std::vector<std::string>& delivery_files();

inline constexpr std::string_view kAppPattern = "[v]orn_stereo_depth_live";

// Each command that changes the board's files runs only while its ssh connection is there
// (while_connected), so one held back by a slow board never runs after the upload gave up on it.

// The data and staging folders (the backup folder is made by the backup step itself).
std::string mkdir_command(const DeployPaths& paths);
std::string checksum_command(const DeployPaths& paths);
// Makes a backup folder of its own (the stamped name, or it with "-1", "-2", ... when that exists, so an
// earlier backup is never reused), copies each delivery file that the data folder has into it, and
// prints "BACKUP=<folder>"; the first failed copy fails the whole command. When the data folder had none
// of the files it removes the empty folder again and prints "NOTHING_BACKED_UP=<folder>" instead, so no
// empty backup is ever listed for a restore.
std::string backup_command(const DeployPaths& paths);
inline constexpr std::string_view kBackupReport = "BACKUP=";
inline constexpr std::string_view kNothingBackedUpReport = "NOTHING_BACKED_UP=";
// The folder a backup command reports on a line starting with `key`, when it is `planned` or `planned`
// with a numeric suffix.
std::optional<std::string> reported_backup_dir(std::string_view output, std::string_view planned,
                                               std::string_view key = kBackupReport);
std::string swap_command(const DeployPaths& paths);
// Removes the staging folder of an upload that did not complete.
std::string cleanup_staging_command(const DeployPaths& paths);
// Copies the delivery files of the backup folder back; see restore_files_command.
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