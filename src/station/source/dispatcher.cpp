// The hardware source's command dispatcher: run start and continue, the upload, the device commands,
// stop, and the view switches, each from its typed request; the arm and pose-table commands are handed
// to their own files.
#include "station/source/dispatcher.h"

#include <fmt/format.h>

#include "station/errors/duration_text.h"

namespace orx::station::source {
namespace {

constexpr const char* kDeviceUnavailable =
    "Device and board are not part of the station state machine: this source only covers the arm and the pose "
    "table, and has no implementation for device probing, selection or restoring product mode(real hardware "
    "unverified, and it will not guess a conclusion on behalf of the device layer)";

StationResult run_continue_command(const RunStartParts& parts, const ContinueRequest& request) {
  parts.log.push(
      "'Continue calibration': this station has no 'pause', so this command runs one more "
      "whole round (a new run directory, without overwriting the previous round)");
  return start_station_run(parts, "Continue calibration", request);
}

StationResult run_deploy_command(const UploadParts& parts, const UploadRequest& asked) {
  DeployRequest request;
  request.board_host = asked.board_host;
  request.restore_backup = asked.restore_backup;
  request.dry_run = asked.dry_run;
  if (request.dry_run && !request.restore_backup.empty())
    return fail(StationCommandError::make(
        "invalid_args",
        "parameters dry_run and restore_backup cannot be given together: 'plan only' and 'really copy "
        "the backup back' are two different things"));
  return upload_calibration(parts, request);
}

// What a stop works with: the run and the log.
struct StopParts {
  runs::CalibrationRun& run;
  StationLog& log;
  std::chrono::milliseconds run_wait = runs::kRunStopWait;
};

std::string stop_note(StopEnded ended, const runs::RunStopped& stopped) {
  const std::string kept =
      stopped.manifest_failure
          ? fmt::format(
                "the captured pictures are kept (for manual inspection), but the run manifest could not be "
                "written: {}",
                *stopped.manifest_failure)
          : "the captured pictures and run manifest are kept (for manual inspection)";
  const std::optional<runs::ParkOutcome>& park = stopped.park;
  if (!park) {
    if (ended == StopEnded::by_itself)
      return "This run already finished by itself, but its wrap-up had not returned the arm to the safe pose when "
             "the stop answered: the arm may not be in the safe pose; confirm by hand before operating it";
    return "This run was stopped, but its wrap-up had not returned the arm to the safe pose when the stop answered: "
           "the arm may not be in the safe pose; confirm by hand before operating it";
  }
  if (park->confirmed()) {
    switch (ended) {
      case StopEnded::by_itself:
        return "This run already finished by itself: parking and handing ownership back were done by the run's "
               "wrap-up";
      case StopEnded::cancelled:
        return fmt::format(
            "This run was cancelled: the arm is back in the safe pose and ownership has been handed back; {}", kept);
      case StopEnded::computation:
        break;
    }
    return "The stop came during the calibration computation, which is never interrupted: the run ended with its own "
           "result (see result); the arm is back in the safe pose and ownership has been handed back";
  }
  const std::string arm = fmt::format(
      "the arm was sent back to the safe pose, but it cannot confirm that it got there ({}); ownership has been handed "
      "back, confirm the arm's pose by hand before operating it",
      *park->unconfirmed);
  switch (ended) {
    case StopEnded::by_itself:
      return fmt::format("This run already finished by itself: in the run's wrap-up {}", arm);
    case StopEnded::cancelled:
      return fmt::format("This run was cancelled: {}; {}", arm, kept);
    case StopEnded::computation:
      break;
  }
  return fmt::format(
      "The stop came during the calibration computation, which is never interrupted: the run ended with its own "
      "result (see result); {}",
      arm);
}

}  // namespace

StopVerdict stop_verdict(const runs::RunStopped& stopped, const std::optional<runs::RunResult>& result) {
  // The computation is never interrupted: a stop that arrives during it parks the arm, but the run
  // still ends with its own result, and the reply must say so rather than claim a cancelled run. A run
  // whose wrap-up parked after this stop cancelled it (the stop waited for a move under way, and the
  // run took the claim first) did not finish by itself: its result tells, or, while it has none, whether
  // its own ending was written before this stop came.
  const bool cancelled = result ? result->cancelled : stopped.parked_by_stop || stopped.wrote_cancelled;
  const StopEnded ended = cancelled                ? StopEnded::cancelled
                          : stopped.parked_by_stop ? StopEnded::computation
                                                   : StopEnded::by_itself;
  return {cancelled, stop_note(ended, stopped)};
}

namespace {

RunStopReport run_stop_command(const StopParts& parts) {
  runs::CalibrationRun& run = parts.run;
  if (!run.running()) {
    parts.log.push("'Stop': idle, no calibration is running (stop is idempotent)");
    StopReply idle;
    idle.note = "idle: no calibration is running";
    return {StationReply(std::move(idle)), std::nullopt};
  }
  // The park comes first; the wait for the run's end after it is bounded, so that a stop at exit
  // answers in time, with the run's manifest written either way.
  const runs::RunStopped stopped = run.stop(parts.run_wait);
  const bool won = stopped.parked_by_stop;
  if (stopped.arm_stuck)
    return {fail(StationCommandError::make(
                "arm_busy",
                fmt::format("cannot park the arm right now: the calibration run's joint move did not end within "
                            "{}, so the arm is where the run left it; the run is recorded as cancelled",
                            format_short_duration(run.arm_job_bound())))),
            stopped};
  // A park that failed, the stop's or the run's own, is this stop's answer: the arm is not parked.
  if (stopped.park && stopped.park->failure)
    return {fail(station_error_to_command_error(*stopped.park->failure)), stopped};
  const runs::RunProgress progress = run.progress();
  const std::optional<runs::RunResult> result = run.last_result();
  const StopVerdict verdict = stop_verdict(stopped, result);
  StopReply reply{true, won, progress.captured, progress.run_dir, verdict.cancelled, verdict.note, std::nullopt};
  reply.park_confirmed = stopped.park && stopped.park->confirmed();
  if (result) reply.result = StopReply::Verdict{result->ok, result->line};
  return {StationReply(std::move(reply)), stopped};
}

StationResult run_view_command(StationViewState& view, bool has_camera, StationLog& log,
                               const StationRequest& request) {
  apply_view_command(view, request);
  if (auto* preview = std::get_if<SetPreviewVisibleRequest>(&request)) {
    const char* word = preview->visible.has_value() && !*preview->visible ? "off" : "on";
    log.push(
        has_camera
            ? fmt::format("Preview switch recorded as '{}'; there is a camera link, so panes follows the camera's real "
                          "availability",
                          word)
            : fmt::format("Preview switch recorded as '{}'; this station source has no camera link, so panes stays all "
                          "false",
                          word));
  } else {
    const char* mode = view.mode() == PictureMode::depth ? "depth" : "stereo";
    log.push(has_camera
                 ? fmt::format("Picture switched to '{}'; frames come from corvel's camera session", mode)
                 : fmt::format("Picture switched to '{}'; this station source has no camera link, so no selected "
                               "view will produce a frame",
                               mode));
  }
  return StationReply();
}

}  // namespace

RunStartParts RealStationSource::run_start_parts() {
  return RunStartParts{*arm_, *plans_, log_, *run_, run_starts_, *services_, origin_, camera_, upload_parts()};
}

UploadParts RealStationSource::upload_parts() {
  return UploadParts{*arm_, log_, *run_, deploy_transport_, services_->uploads, camera_};
}

RunStopReport RealStationSource::stop_run(std::chrono::milliseconds run_wait) {
  return run_stop_command(StopParts{*run_, log_, run_wait});
}

StationResult RealStationSource::command(const StationRequest& request) {
  switch (request_kind(request)) {
    case StationCommandKind::start:
      return start_station_run(run_start_parts(), "Start calibration", std::get<StartRequest>(request));
    case StationCommandKind::continue_run:
      return run_continue_command(run_start_parts(), std::get<ContinueRequest>(request));
    case StationCommandKind::deploy:
      return run_deploy_command(upload_parts(), std::get<UploadRequest>(request));
    case StationCommandKind::retry_device:
    case StationCommandKind::restore_product_mode:
    case StationCommandKind::use_device:
      log_.push(kDeviceUnavailable);
      return fail(StationCommandError::make("device_unavailable", kDeviceUnavailable));
    case StationCommandKind::stop:
      return stop_run(runs::kRunStopWait).reply;
    case StationCommandKind::set_preview_visible:
    case StationCommandKind::set_view_mode:
      return run_view_command(view_, camera_ != nullptr, log_, request);
    case StationCommandKind::set_axis:
    case StationCommandKind::nudge_to:
    case StationCommandKind::clone_movement:
    case StationCommandKind::add_pose:
    case StationCommandKind::delete_pose:
    case StationCommandKind::set_move_speed:
      return run_pose_edit_command(PoseEditParts{*arm_, *plans_, log_}, request);
    default:
      return run_arm_command(ArmCommandParts{*arm_, log_, camera_}, request);
  }
}

}  // namespace orx::station::source