// The command module of the board calibration commands: `upload_calibration_package`,
// `list_calibration_backups` and `restore_calibration`, thin adapters that take the arguments, run the work
// on the command pool and answer a JSON text, or the backup list, or the failure text.
#include "device_management/board_calibration_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_management/board_calibration.h"
#include "core/path_argument.h"

namespace orx::device_management {
namespace {

host::Outcome text_outcome(const TextResult& r) {
  return r.ok ? host::Outcome::json(host::Json(r.text)) : host::Outcome::failure(host::Json(r.text));
}

}  // namespace

nlohmann::ordered_json backups_json(const std::vector<CalibrationBackup>& backups) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& b : backups) {
    nlohmann::ordered_json entry;
    entry["directory"] = b.directory;
    entry["timestamp"] = b.timestamp;
    entry["baselineMm"] = b.baseline_mm ? nlohmann::ordered_json(*b.baseline_mm) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  return list;
}

void register_board_calibration_commands(core::CommandRegistry& registry) {
  registry.register_body("upload_calibration_package", [](const host::Invoke& call) {
    const auto board_host = call.arg<std::string>("boardHost");
    const auto calib_dir = call.arg<std::string>("calibDir");
    if (auto problem = core::path_argument_problem(calib_dir, core::PathUse::Read, "calibration directory"))
      return host::Outcome::failure(host::Json(*problem));
    board::SystemClock clock;
    return text_outcome(upload_calibration_package(board_host, calib_dir, clock));
  });
  registry.register_body("list_calibration_backups", [](const host::Invoke& call) {
    const auto board_host = call.arg<std::string>("boardHost");
    BackupListResult r = list_calibration_backups(board_host);
    if (!r.backups) return host::Outcome::failure(host::Json(r.error));
    return host::Outcome::ordered(backups_json(*r.backups));
  });
  registry.register_body("restore_calibration", [](const host::Invoke& call) {
    const auto board_host = call.arg<std::string>("boardHost");
    const auto backup_dir = call.arg<std::string>("backupDir");
    if (auto problem = core::path_argument_problem(backup_dir, core::PathUse::Read, "backup directory"))
      return host::Outcome::failure(host::Json(fmt::format("restore failed: {}", *problem)));
    return text_outcome(restore_calibration(board_host, backup_dir));
  });
}

}  // namespace orx::device_management