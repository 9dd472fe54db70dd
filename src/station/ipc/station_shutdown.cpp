// The station's part of the way out; see station_shutdown.h.
#include "station/ipc/station_shutdown.h"

#include <fmt/format.h>

#include <variant>

#include "base/exception_text.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

// The way out's bounds for an upload are its owner's.
static_assert(board::BoardUpload::kVerdictBound == base::kUploadVerdictBound);
static_assert(board::BoardUpload::kEndBound == base::kUploadEndBound);

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}s", d.count() / 1000.0);
}

// The run holds the arm while it moves and while it computes, until a park hands it back.
bool arm_held_by_run(const source::StationSnapshot& snapshot) {
  return snapshot.state == StationState::RUNNING || snapshot.state == StationState::COMPUTING;
}

std::string error_text(const StationCommandError& e) {
  return fmt::format("[{}] {}", reply_code(e), bridge_error_text(e));
}

// Where the stop left the arm, in words, for a line that goes on "..., exiting ...".
std::string arm_clause(const runs::ArmEnding& arm) {
  switch (arm.arm) {
    case runs::ArmReturn::parked:
      return "the stop has taken the arm back to the safe pose";
    case runs::ArmReturn::not_confirmed:
      return fmt::format("the stop sent the arm back to the safe pose, but the arm did not confirm it ({})",
                         arm.reason);
    case runs::ArmReturn::not_returned:
      break;
  }
  return fmt::format("the arm was not returned to the safe pose ({})", arm.reason);
}

}  // namespace

RunStopOutcome stop_station_run(source::StationSource& source, std::chrono::milliseconds run_wait) {
  RunStopOutcome out;
  try {
    source::RunStopReport report = source.stop_run(run_wait);
    if (!report.stopped || !report.stopped->was_running) {
      // No run to stop, or a stop that could not run at all.
      if (!report.reply) {
        out.answer = RunStopOutcome::Answer::refused;
        out.text = error_text(report.reply.error());
      }
      return out;
    }
    const runs::RunStopped& stopped = *report.stopped;
    out.answer = RunStopOutcome::Answer::stopped;
    out.ended = stopped.ended;
    out.arm_stuck = stopped.arm_stuck;
    out.arm = runs::arm_ending(stopped);
    if (report.reply) {
      out.answered = true;
      if (const auto* reply = std::get_if<source::StopReply>(&*report.reply)) out.text = reply->note;
    } else {
      out.failure = error_text(report.reply.error());
    }
  } catch (...) {
    out = RunStopOutcome{};
    out.answer = RunStopOutcome::Answer::refused;
    out.text = fmt::format("[station_command_task_failed] {}", base::exception_text(std::current_exception()));
  }
  return out;
}

std::vector<std::string> run_stop_lines(const RunStopOutcome& stopped, std::chrono::milliseconds bound) {
  using Answer = RunStopOutcome::Answer;
  if (stopped.answer == Answer::none) return {};
  if (stopped.answer == Answer::refused)
    return {fmt::format("stopping the calibration run before exiting was refused: {}", stopped.text)};
  if (stopped.arm_stuck)
    return {fmt::format("the calibration run did not stop within {}: exiting with the arm where the run left it",
                        seconds_text(bound))};
  if (!stopped.ended)
    return {fmt::format("the calibration run did not end within {}: {}, exiting while the run still computes",
                        seconds_text(bound), arm_clause(stopped.arm))};
  // The stop's note says in words where the arm went; a stop whose park failed has no note.
  if (stopped.answered) return {fmt::format("stopped the calibration run before exiting: {}", stopped.text)};
  if (stopped.arm.arm == runs::ArmReturn::not_confirmed)
    return {fmt::format(
        "stopped the calibration run before exiting, but the arm was not confirmed in the safe pose: {}; confirm the "
        "arm's pose by hand before operating it",
        stopped.arm.reason)};
  return {fmt::format(
      "stopped the calibration run before exiting, but the arm was not returned to the safe pose: {}; confirm the "
      "arm's pose by hand before operating it",
      stopped.arm.reason)};
}

StationWindDown::Run run_wind_down(const RunStopOutcome& stopped) {
  using Run = StationWindDown::Run;
  switch (stopped.answer) {
    case RunStopOutcome::Answer::none:
      return Run::none;
    case RunStopOutcome::Answer::refused:
      return Run::not_parked;
    case RunStopOutcome::Answer::stopped:
      break;
  }
  if (!stopped.ended) return Run::not_ended;
  switch (stopped.arm.arm) {
    case runs::ArmReturn::parked:
      return Run::parked;
    case runs::ArmReturn::not_confirmed:
      return Run::park_unconfirmed;
    case runs::ArmReturn::not_returned:
      break;
  }
  return Run::not_parked;
}

core::ShutdownOutcome shutdown_outcome(const StationWindDown& did) {
  if (did.clean()) return core::ShutdownOutcome::settled;
  return did.work_going() ? core::ShutdownOutcome::still_working : core::ShutdownOutcome::unsettled;
}

StationWindDown wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                                  const std::function<void(const std::string&)>& say,
                                  const StationShutdownBounds& bounds, board::BoardUpload* upload,
                                  const std::string& prefix) {
  StationWindDown did;
  auto tell = [&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) say(prefix + line);
  };
  // The stop parks the arm and writes the run's manifest; the computation is never cut short, but the
  // stop's own wait is bounded, and so is its wait for a move under way.
  if (arm_held_by_run(source->snapshot())) {
    const RunStopOutcome stopped = stop_station_run(*source, bounds.run_wait);
    // The bound the stop had: the source's own, with this wait for the run's end in place of its default.
    tell(run_stop_lines(stopped, source->run_stop_bound() - runs::kRunStopWait + bounds.run_wait));
    did.run = run_wind_down(stopped);
  }
  // An upload of an earlier source (before a configuration switch), or of the USB link, is the same
  // owner's: it alone says whether one runs, and its lines name that upload in its own words.
  if (!upload) return did;
  const board::UploadWindDown ended =
      upload->wind_down(bounds.upload_verdict, bounds.upload_end, [&](const std::string& line) { say(prefix + line); });
  switch (ended.outcome) {
    case board::UploadWindDown::Outcome::none:
      break;
    case board::UploadWindDown::Outcome::settled:
      did.upload = StationWindDown::Upload::ended;
      break;
    case board::UploadWindDown::Outcome::unknown:
      did.upload = StationWindDown::Upload::unknown;
      break;
    case board::UploadWindDown::Outcome::still_running:
      did.upload = StationWindDown::Upload::still_running;
      break;
  }
  return did;
}

}  // namespace orx::station::ipc
