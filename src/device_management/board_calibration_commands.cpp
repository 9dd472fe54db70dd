// The command module of the board calibration commands: `upload_calibration_package`,
// `list_calibration_backups` and `restore_calibration`, thin adapters that take the arguments, run the work
// on the command pool and answer a JSON text, or the backup list, or the failure text.
#include "device_management/board_calibration_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>

#include "base/exception_text.h"
#include "device_management/board_calibration.h"
#include "core/path_argument.h"
#include "station/deploy/board_uploads.h"
#include "station/source/board_upload.h"

namespace orx::device_management {
namespace {

host::Outcome text_outcome(const TextResult& r) {
  return r.ok ? host::Outcome::json(host::Json(r.text)) : host::Outcome::failure(host::Json(r.text));
}

// The upload goes through the board upload's owner, as the station's does: one upload to the board at a
// time, and the program's way out ends it (its ssh and scp, its thread) and removes the staging folder it
// made, or names it. The answer waits for the owner's thread.
TextResult owned_upload(station::source::BoardUpload& owner, std::shared_ptr<station::deploy::BoardUploads> uploads,
                        const std::string& board_host, const std::string& calib_dir) {
  if (!owner.try_begin())
    return {false, "another upload to the board is running: wait for it to end (nothing was sent to the board)"};
  auto done = std::make_shared<std::promise<TextResult>>();
  auto answer = done->get_future();
  try {
    owner.start([done, uploads, board_host, calib_dir] {
      TextResult result;
      try {
        const station::deploy::BoardUploads::Running running(uploads.get());
        BoardWork work{
            uploads->groups(),
            [uploads](const std::string& target, const std::string& folder) { uploads->staged(target, folder); },
            [uploads](const std::string& folder) { uploads->unstaged(folder); }};
        board::SystemClock clock;
        result = upload_calibration_package(board_host, calib_dir, clock, {}, work);
      } catch (...) {
        result = {false, fmt::format("the upload stopped on an unexpected error ({}): check the board before "
                                     "uploading again",
                                     base::exception_text(std::current_exception()))};
      }
      done->set_value(std::move(result));
    });
  } catch (...) {
    owner.release();
    return {false, fmt::format("the upload could not start ({}); nothing was sent to the board",
                               base::exception_text(std::current_exception()))};
  }
  return answer.get();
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
    auto owner = call.app().states.get<station::source::BoardUpload>();
    auto uploads = call.app().states.get<station::deploy::BoardUploads>();
    if (owner && uploads) return text_outcome(owned_upload(*owner, std::move(uploads), board_host, calib_dir));
    // A program without the station's upload owner: nothing else uploads to the board, nothing ends it.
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