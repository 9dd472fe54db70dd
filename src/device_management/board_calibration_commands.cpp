// The command module of the board calibration commands: `upload_calibration_package`,
// `list_calibration_backups` and `restore_calibration`, thin adapters that take the arguments, run the work
// on the command pool and answer a JSON text, or the backup list, or the failure text.
#include "device_management/board_calibration_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/exception_text.h"
#include "device_management/board_calibration.h"
#include "board/board_address.h"
#include "board/board_upload.h"
#include "core/path_argument.h"

namespace orx::device_management {
namespace {

host::Outcome text_outcome(const TextResult& r) {
  return r.ok ? host::Outcome::json(host::Json(r.text)) : host::Outcome::failure(host::Json(r.text));
}

board::UploadEnding text_ending(const TextResult& r) {
  board::UploadEnding ending;
  ending.verdict = r.ok     ? board::UploadVerdict::done
                   : r.open ? board::UploadVerdict::unknown
                            : board::UploadVerdict::failed;
  ending.line = r.text;
  return ending;
}

constexpr const char* kAnotherUpload = "another upload to the board is running: wait for it to end";

// Runs `body` as a piece of the board work's owner's work, as the station's deploy does: one piece of work
// on the board at a time, and the program's way out ends it (its ssh and scp, its thread) and removes the
// staging folder it made, or names it. `body` keeps the call's answer and says how the work ended; this
// waits for the work's verdict on the owner's signal. Nothing, or why the work did not run.
std::optional<std::string> run_owned(board::BoardUpload& owner, board::UploadTask task, const std::string& board_host,
                                     std::function<board::UploadEnding(board::FollowedWork*)> body) {
  board::UploadStatus asked;
  asked.user = board::UploadUser::usb_link;
  asked.task = task;
  asked.target = board::ssh_target(board_host);
  const auto number = owner.begin(asked.user, task, asked.target, board::describe_upload(asked) + " is running");
  if (!number) return std::string(kAnotherUpload);
  try {
    owner.start(*number, [work = owner.work(), body = std::move(body)] { return body(work.get()); });
  } catch (...) {
    const std::string why =
        fmt::format("the work on the board could not start ({})", base::exception_text(std::current_exception()));
    owner.finish(*number, board::UploadEnding{board::UploadVerdict::failed, why, {}, {}, false, {}});
    return why;
  }
  while (owner.wait_verdict(*number, std::chrono::hours(1)).verdict == board::UploadVerdict::running) {}
  return std::nullopt;
}

// The owner the program holds for the board's work; a program without one gets one of its own here, so
// that the work is still one at a time and ended at exit.
std::shared_ptr<board::BoardUpload> board_owner(const host::Invoke& call) {
  if (auto owner = call.app().states.get<board::BoardUpload>()) return owner;
  auto owner = std::make_shared<board::BoardUpload>();
  if (!call.app().states.manage(owner)) owner = call.app().states.get<board::BoardUpload>();
  return owner;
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
    auto result = std::make_shared<TextResult>(
        TextResult{false, "the upload stopped on an unexpected error: check the board before uploading again", true});
    auto refused = run_owned(*board_owner(call), board::UploadTask::upload, board_host,
                             [result, board_host, calib_dir](board::FollowedWork* work) {
                               board::SystemClock clock;
                               *result = upload_calibration_package(board_host, calib_dir, clock, {}, work);
                               return text_ending(*result);
                             });
    if (refused) return host::Outcome::failure(host::Json(fmt::format("{} (nothing was sent to the board)", *refused)));
    return text_outcome(*result);
  });
  registry.register_body("list_calibration_backups", [](const host::Invoke& call) {
    const auto board_host = call.arg<std::string>("boardHost");
    auto result = std::make_shared<BackupListResult>(BackupListResult{
        std::nullopt, "failed to read the calibration backup list: it stopped on an unexpected error"});
    auto refused = run_owned(
        *board_owner(call), board::UploadTask::list_backups, board_host,
        [result, board_host](board::FollowedWork* work) {
          *result = list_calibration_backups(board_host, work);
          board::UploadEnding ending;
          ending.verdict = result->backups ? board::UploadVerdict::done : board::UploadVerdict::failed;
          ending.line = result->backups ? fmt::format("{} backups listed", result->backups->size()) : result->error;
          return ending;
        });
    if (refused)
      return host::Outcome::failure(
          host::Json(fmt::format("failed to read the calibration backup list: {}", *refused)));
    if (!result->backups) return host::Outcome::failure(host::Json(result->error));
    return host::Outcome::ordered(backups_json(*result->backups));
  });
  registry.register_body("restore_calibration", [](const host::Invoke& call) {
    const auto board_host = call.arg<std::string>("boardHost");
    const auto backup_dir = call.arg<std::string>("backupDir");
    if (auto problem = core::path_argument_problem(backup_dir, core::PathUse::Read, "backup directory"))
      return host::Outcome::failure(host::Json(fmt::format("restore failed: {}", *problem)));
    auto result = std::make_shared<TextResult>(
        TextResult{false, "restore failed: it stopped on an unexpected error: check the board", true});
    auto refused = run_owned(*board_owner(call), board::UploadTask::restore, board_host,
                             [result, board_host, backup_dir](board::FollowedWork* work) {
                               *result = restore_calibration(board_host, backup_dir, {}, work);
                               return text_ending(*result);
                             });
    if (refused)
      return host::Outcome::failure(
          host::Json(fmt::format("restore failed: {} (nothing was changed on the board)", *refused)));
    return text_outcome(*result);
  });
}

}  // namespace orx::device_management
