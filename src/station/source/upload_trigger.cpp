// The board upload trigger: checks, a read-only plan on the calling thread, or the upload on its own
// thread "station-deploy". One upload at a time through the services' upload owner, whichever source
// built from them asked.
#include <fmt/format.h>

#include "base/exception_text.h"
#include "base/text.h"
#include "board/board_address.h"
#include "calib/package_check.h"
#include "station/live_camera/station_camera.h"
#include "station/source/dispatcher.h"

namespace orx::station::source {
namespace {

// The white space a serial or a detail text is trimmed of here (not the vertical tab or form feed).
constexpr std::string_view kLineSpace = " \t\r\n";

constexpr const char* kDeploying =
    "An upload is already in progress, please wait: a second upload is not queued (all it would get is a directory "
    "name that will never be generated); progress and outcome are in the snapshot's deploy.state / deploy.line";

StationCommandError refuse(StationLog& log, std::string code, std::string message,
                           std::optional<std::string> detail = std::nullopt, std::optional<std::string> logged = {}) {
  log.push(logged ? *logged : message);
  return StationCommandError::make(std::move(code), std::move(message), std::move(detail));
}

StationCommandError deploy_failure_reply(StationLog& log, const DeployError& e) {
  log.push(fmt::format("'Upload calibration' failed: {}", e.message));
  std::optional<std::string> detail;
  if (e.detail && !base::trim(*e.detail, kLineSpace).empty()) detail = e.detail;
  return StationCommandError::make(e.after_swap ? "deploy_failed_after_swap" : e.code, e.message, detail);
}

std::string package_label(const std::filesystem::path& folder) {
  const auto name = folder.filename().string();
  if (name.empty()) return folder.string();
  const auto parent = folder.parent_path().filename().string();
  return parent.empty() ? name : fmt::format("{}/{}", parent, name);
}

bool same_serial(std::string_view a, std::string_view b) {
  return base::equals_ignoring_ascii_case(base::trim(a, kLineSpace), base::trim(b, kLineSpace));
}

DeployError unexpected_failure(const std::string& what) {
  return DeployError{fmt::format("the upload stopped on an unexpected error ({}): the files on the board may or may "
                                 "not have been replaced, so check the board before uploading again",
                                 what),
                     {},
                     "deploy_failed",
                     false,
                     true};
}

}  // namespace

board::UploadEnding deploy_ending(const DeployAnswer& outcome) {
  board::UploadEnding ending;
  if (outcome.report) {
    ending.verdict = board::UploadVerdict::done;
    ending.line = outcome.report->summary;
    ending.detail = outcome.report->detail;
    ending.target = outcome.report->target;
    ending.replaced = outcome.report->replaced;
    return ending;
  }
  const DeployError e =
      outcome.error ? *outcome.error
                    : DeployError{"the board transport answered nothing", {}, "deploy_unavailable", false, false};
  // A step that may still take effect leaves the board's outcome open, whatever the station's state says.
  ending.verdict = e.open ? board::UploadVerdict::unknown : board::UploadVerdict::failed;
  ending.line = e.message;
  ending.detail = e.detail.value_or("");
  ending.code = e.after_swap ? "deploy_failed_after_swap" : e.code;
  ending.replaced = e.after_swap;
  return ending;
}

namespace {

// What one upload works on: the request as the transport gets it, the package (none when a backup is
// restored) and the backup's name.
struct UploadJob {
  DeployRequest request;
  std::filesystem::path package;
  std::string restore;
  bool restore_mode = false;
};

// Another upload, a run or a teaching/manual window: each is answered before anything is looked at.
std::optional<StationCommandError> refuse_while_busy(const UploadParts& parts) {
  if (parts.uploads->busy()) return refuse(parts.log, "deploy_deploying", kDeploying);
  if (parts.run.running())
    return refuse(parts.log, "deploy_busy",
                  "Calibration in progress: an upload restarts the board application and tears down the capture "
                  "channel that is currently running; upload after this run finishes (this is a refusal, not a "
                  "queue: the upload re-registers the board's USB gadget)");
  const auto [owner, description] = parts.arm.owner().read(
      [](const ArmOwnerFields& f) { return std::pair(current_arm_owner(f), describe_arm_owner(f)); });
  if (owner) {
    auto e = StationCommandError::make(
        "deploy_busy",
        fmt::format("{} (currently '{}')",
                    "Teaching/manual in progress: upload after it ends (an upload re-registers the board's USB "
                    "gadget,so the capture channel disappears)",
                    arm_owner_name(*owner)));
    if (!description.empty()) parts.log.push(fmt::format("'Upload calibration' refused: {}", description));
    return e;
  }
  return std::nullopt;
}

// The last run's package, when the run passed, was made with the camera in view and the package passes
// the delivery self-check; the request takes the calibrated camera's serial.
Result<std::filesystem::path, StationCommandError> calibrated_package(const UploadParts& parts,
                                                                      const std::optional<std::string>& viewed,
                                                                      DeployRequest& request) {
  const std::optional<runs::RunResult> last = parts.run.last_result();
  if (!last)
    return fail(refuse(parts.log, "deploy_no_result",
                       "No calibration result yet: finish a calibration run before uploading (once a run finishes, "
                       "the snapshot's result gives run_dir)"));
  if (!last->ok)
    return fail(refuse(parts.log, "deploy_result_not_ok",
                       "This calibration did not pass the gate, so it cannot be uploaded (upload only after a "
                       "successful recalibration)",
                       fmt::format("last round's outcome: {} (run_dir {})", last->line, last->run_dir),
                       fmt::format("'Upload calibration' refused: {}", last->line)));
  // The package belongs to the camera the run calibrated; discovery takes only that camera's board link.
  // When another camera is in view now, the operator has most likely swapped cameras since the run.
  if (!last->camera_serial.empty()) {
    if (viewed && !same_serial(*viewed, last->camera_serial))
      return fail(refuse(parts.log, "deploy_camera_changed",
                         fmt::format("The camera in view ({}) is not the camera this calibration was made with ({}): "
                                     "the upload is refused so that the calibration cannot reach another camera's "
                                     "board (view the calibrated camera again, or calibrate this one)",
                                     *viewed, last->camera_serial),
                         fmt::format("last round's run_dir {}", last->run_dir)));
    request.camera_serial = last->camera_serial;
  }
  std::filesystem::path package = last->package_dir;
  const auto check = calib::check_calibration_package(package);
  if (!check.passed()) {
    std::string detail;
    for (const auto& p : check.findings) detail += (detail.empty() ? "- " : "\n- ") + p.message;
    return fail(refuse(parts.log, "deploy_package_incomplete",
                       "The calibration package did not pass the delivery self-check, so it cannot be uploaded (the "
                       "files on the board were not touched)",
                       detail,
                       fmt::format("'Upload calibration' refused: the package failed the delivery self-check ({} "
                                   "problems)",
                                   check.findings.size())));
  }
  return package;
}

// A dry run: the transport's read-only plan, answered on the calling thread.
StationResult planned_upload(const UploadParts& parts, DeployTransport& transport, const UploadJob& job) {
  const DeployAnswer planned = transport.upload(job.package.string(), job.request);
  if (!planned.report || !planned.report->dry_run)
    return fail(deploy_failure_reply(
        parts.log,
        planned.error
            ? *planned.error
            : DeployError{"the board transport gave no plan for a dry run", {}, "deploy_unavailable", false}));
  const DeployOutcome& plan = *planned.report;
  std::string commands;
  for (const auto& c : plan.commands) commands += (commands.empty() ? "" : "; ") + c;
  parts.log.push(
      fmt::format("'Upload calibration' (read-only plan): {}", plan.summary.empty() ? commands : plan.summary));
  return StationReply(UploadPlanned{deploy_status(*parts.uploads).state, plan.target, plan.commands, plan.summary});
}

// The board the request names, for the owner's state; discovery finds it otherwise, and the outcome names it.
std::string named_target(const DeployRequest& request) {
  return board::ssh_target(base::trim(request.board_host));
}

// Takes the board work's one gate for this upload, with its progress line, or says why not.
Result<std::uint64_t, StationCommandError> take_upload_gate(const UploadParts& parts, const UploadJob& job) {
  // The gate is taken under the arm session lock that a configuration switch closes the source under,
  // so an upload either is in flight before the switch looks (and the switch waits for it) or sees the
  // source closed and gets the switch's own reason.
  auto arm = parts.arm.hold();
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error("upload calibration")));
  const auto number = parts.uploads->begin(
      board::UploadUser::station_deploy, job.restore_mode ? board::UploadTask::restore : board::UploadTask::upload,
      named_target(job.request),
      job.restore_mode ? fmt::format("Restoring backup {} on the board...", base::trim(job.restore, kLineSpace))
                       : std::string("Uploading calibration to the board..."));
  if (!number) return fail(refuse(parts.log, "deploy_deploying", kDeploying));
  return *number;
}

// Starts the upload's thread with the gate taken; when it cannot start, the gate is given back here with
// the reason as the upload's verdict, and the reason is answered.
std::optional<StationCommandError> start_upload(const UploadParts& parts, std::uint64_t number,
                                                const std::shared_ptr<DeployTransport>& transport,
                                                const UploadJob& job) {
  board::BoardUpload& owner = *parts.uploads;
  try {
    owner.start(number, [transport, request = job.request, restore_mode = job.restore_mode, restore = job.restore,
                         package = job.package] {
      // The thread's boundary: whatever is thrown ends this upload as failed, never the process.
      DeployAnswer outcome;
      try {
        outcome = restore_mode ? transport->rollback(restore, request) : transport->upload(package.string(), request);
      } catch (...) {
        outcome =
            DeployAnswer{std::nullopt, unexpected_failure(base::exception_text(
                                           std::current_exception(), "an exception that is not a standard error"))};
      }
      return deploy_ending(outcome);
    });
  } catch (...) {
    // Not only a thread the system refuses: building the thread's closure can run out of memory too, and
    // the gate must not stay taken until a restart.
    DeployError error{
        fmt::format("cannot start the upload thread ({}): the files on the board were not touched",
                    base::exception_text(std::current_exception(), "an exception that is not a standard error")),
        {},
        "deploy_unavailable",
        false,
        false};
    owner.finish(number, deploy_ending(DeployAnswer{std::nullopt, error}));
    return deploy_failure_reply(parts.log, error);
  }
  return std::nullopt;
}

}  // namespace

StationResult upload_calibration(const UploadParts& parts, const DeployRequest& asked) {
  UploadJob job{asked, {}, asked.restore_backup, false};
  std::optional<std::string> viewed;
  if (parts.camera) viewed = parts.camera->device_serial();
  job.restore_mode = job.restore.find_first_not_of(" \t\r\n") != std::string::npos;
  if (auto refused = refuse_while_busy(parts)) return fail(std::move(*refused));
  auto transport = parts.transport;
  if (!transport || !transport->is_available())
    return fail(refuse(parts.log, "deploy_unavailable",
                       "This build has no board transport (USB-NCM/ssh not enabled): it will not pretend the upload "
                       "succeeded"));
  if (!job.restore_mode) {
    auto package = calibrated_package(parts, viewed, job.request);
    if (!package) return fail(std::move(package.error()));
    job.package = std::move(*package);
  }
  if (job.request.camera_serial.empty() && viewed) job.request.camera_serial = *viewed;
  // Refusals the transport makes before touching anything are answered here, not from the upload thread.
  if (auto refused = transport->check_request(job.request)) return fail(deploy_failure_reply(parts.log, *refused));
  if (job.request.dry_run) return planned_upload(parts, *transport, job);

  auto number = take_upload_gate(parts, job);
  if (!number) return fail(std::move(number.error()));
  // The progress line the gate was taken with, before the thread can have replaced it with its verdict.
  std::string line = parts.uploads->status().line;
  if (auto refused = start_upload(parts, *number, transport, job)) return fail(std::move(*refused));
  parts.log.push(fmt::format("'Upload calibration': {}",
                             job.restore_mode ? fmt::format("starting to copy backup {} back to the board", job.restore)
                                              : fmt::format("starting to upload {}", package_label(job.package))));
  return StationReply(UploadStarted{std::move(line)});
}

}  // namespace orx::station::source