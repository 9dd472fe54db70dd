// Calibration files on the camera's board, managed directly over ssh and scp: upload a local calibration
// folder (backup first, then staged copies swapped in, then a service restart), list the board's backups
// with their baselines, and restore one. Failures are plain texts.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/command_runner.h"
#include "board/followed_work.h"

namespace orx::device_management {

inline constexpr std::string_view kBoardDataDir = "/opt/dravolune-q218/current/data";
inline constexpr std::string_view kRestartCommand = "systemctl restart dravolune-q218";

struct TextResult {
  bool ok = false;
  std::string text;
  bool open = false;  // a step may still take effect on the board: its outcome there is unknown
};

struct CalibrationBackup {
  std::string directory;
  std::string timestamp;
  std::optional<double> baseline_mm;
};

struct BackupListResult {
  std::optional<std::vector<CalibrationBackup>> backups;
  std::string error;
};

// `work` follows the commands and the staging folder on the board, so that the program's way out can end
// them (none: not followed). `stamp` names the backup folder (the deploy stamp of now when empty); `clock`
// serves the pause after the restart.
TextResult upload_calibration_package(const std::string& board_host, const std::string& calib_dir,
                                      const board::Clock& clock, std::string stamp = {},
                                      board::FollowedWork* work = nullptr);
BackupListResult list_calibration_backups(const std::string& board_host, board::FollowedWork* work = nullptr);
TextResult restore_calibration(const std::string& board_host, const std::string& backup_dir, std::string stamp = {},
                               board::FollowedWork* work = nullptr);

// ---- Pieces, exposed for tests. ----
std::string backup_listing_command();
std::vector<CalibrationBackup> parse_backup_listing(std::string_view text);
// Nothing when `dir` is a backup folder the listing can report; the reason otherwise.
std::optional<std::string> backup_dir_problem(std::string_view dir);
// Backs up the data folder into a folder of its own and prints "BACKUP=<folder>"; a data folder with nothing
// to back up keeps no empty folder and prints "NOTHING_BACKED_UP=<folder>" instead.
std::string backup_command(const std::string& stamp);
// The files a restore needs in the backup folder; the manifest and any other stereo_calib*.* file are
// restored too when the backup has them.
inline constexpr std::array<std::string_view, 3> kRequiredRestoreFiles = {
    "stereo_calib.ini", "stereo_calib_left_mesh.bin", "stereo_calib_right_mesh.bin"};
// Refuses (status 3, the reason on standard error) a backup folder that lacks a required file or holds no
// calibration file at all; otherwise lists each file to restore as "FILE=<name>". Changes nothing.
std::string restore_guard_command(const std::string& backup_dir);
std::vector<std::string> restore_listing(std::string_view text);

}  // namespace orx::device_management