// Calibration files on the camera's board, managed directly over ssh and scp: upload a local calibration
// folder (backup first, then staged copies swapped in, then a service restart), list the board's backups
// with their baselines, and restore one. Failures are plain texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/deploy/command_runner.h"

namespace orx::device_management {

inline constexpr std::string_view kBoardDataDir = "/opt/dravolune-q218/current/data";
inline constexpr std::string_view kRestartCommand = "systemctl restart dravolune-q218";

struct TextResult {
  bool ok = false;
  std::string text;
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

// `stamp` names the backup folder (the deploy stamp of now when empty); `clock` serves the pause after the
// restart.
TextResult upload_calibration_package(const std::string& board_host, const std::string& calib_dir,
                                      const station::deploy::Clock& clock, std::string stamp = {});
BackupListResult list_calibration_backups(const std::string& board_host);
TextResult restore_calibration(const std::string& board_host, const std::string& backup_dir, std::string stamp = {});

// ---- Pieces, exposed for tests. ----
std::string backup_listing_command();
std::vector<CalibrationBackup> parse_backup_listing(std::string_view text);
// Nothing when `dir` is a backup folder the listing can report; the reason otherwise.
std::optional<std::string> backup_dir_problem(std::string_view dir);
std::string backup_command(const std::string& stamp);

}  // namespace orx::device_management