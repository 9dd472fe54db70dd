// The station's part of the way out; see station_shutdown.h.
#include "station/ipc/station_shutdown.h"

#include <fmt/format.h>

#include <variant>

#include "base/exception_text.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}s", d.count() / 1000.0);
}

// Whether the stop found a run going and acted on it (its reply may still be a failure: a park that failed).
bool stopped_a_run(const source::RunStopReport& stop) {
  return stop.stopped && stop.stopped->was_running;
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

source::RunStopReport stop_station_run(source::StationSource& source, std::chrono::milliseconds run_wait) {
  try {
    return source.stop_run(run_wait);
  } catch (...) {
    return source::RunStopReport{
        fail(StationCommandError::make("station_command_task_failed", base::exception_text(std::current_exception()))),
        std::nullopt};
  }
}

core::ShutdownOutcome shutdown_outcome(const source::RunStopReport& stop) {
  using core::ShutdownOutcome;
  // No run to stop is settled; a stop that could not run at all leaves the run and the arm as they were.
  if (!stopped_a_run(stop)) return stop.reply ? ShutdownOutcome::settled : ShutdownOutcome::unsettled;
  if (!stop.stopped->ended) return ShutdownOutcome::still_working;
  return runs::arm_ending(*stop.stopped).arm == runs::ArmReturn::parked ? ShutdownOutcome::settled
                                                                        : ShutdownOutcome::unsettled;
}

std::vector<std::string> run_stop_lines(const source::RunStopReport& stop, std::chrono::milliseconds bound) {
  if (!stopped_a_run(stop)) {
    if (stop.reply) return {};
    return {fmt::format("stopping the calibration run before exiting was refused: {}", error_text(stop.reply.error()))};
  }
  const runs::RunStopped& stopped = *stop.stopped;
  const runs::ArmEnding arm = runs::arm_ending(stopped);
  if (stopped.arm_stuck)
    return {fmt::format("the calibration run did not stop within {}: exiting with the arm where the run left it",
                        seconds_text(bound))};
  if (!stopped.ended)
    return {fmt::format("the calibration run did not end within {}: {}, exiting while the run still computes",
                        seconds_text(bound), arm_clause(arm))};
  // The stop's note says in words where the arm went; a stop whose park failed has no note.
  if (stop.reply) {
    const auto* reply = std::get_if<source::StopReply>(&*stop.reply);
    return {fmt::format("stopped the calibration run before exiting: {}", reply ? reply->note : std::string())};
  }
  if (arm.arm == runs::ArmReturn::not_confirmed)
    return {fmt::format(
        "stopped the calibration run before exiting, but the arm was not confirmed in the safe pose: {}; confirm the "
        "arm's pose by hand before operating it",
        arm.reason)};
  return {fmt::format(
      "stopped the calibration run before exiting, but the arm was not returned to the safe pose: {}; confirm the "
      "arm's pose by hand before operating it",
      arm.reason)};
}

core::ShutdownOutcome shutdown_outcome(const StationWindDown& did) {
  using core::ShutdownOutcome;
  const ShutdownOutcome run = did.run ? shutdown_outcome(*did.run) : ShutdownOutcome::settled;
  // An upload whose outcome on the board is open is unsettled; one whose thread did not end is still going.
  ShutdownOutcome upload = ShutdownOutcome::settled;
  if (did.upload.outcome == board::UploadWindDown::Outcome::unknown) upload = ShutdownOutcome::unsettled;
  if (did.upload.outcome == board::UploadWindDown::Outcome::still_running) upload = ShutdownOutcome::still_working;
  return core::worse(run, upload);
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
    did.run = stop_station_run(*source, bounds.run_wait);
    // The bound the stop had: the source's own, with this wait for the run's end in place of its default.
    tell(run_stop_lines(*did.run, source->run_stop_bound() - runs::kRunStopWait + bounds.run_wait));
  }
  // An upload of an earlier source (before a configuration switch), or of the USB link, is the same
  // owner's: it alone says whether one runs, and its lines name that upload in its own words.
  if (!upload) return did;
  did.upload =
      upload->wind_down(bounds.upload_verdict, bounds.upload_end, [&](const std::string& line) { say(prefix + line); });
  return did;
}

}  // namespace orx::station::ipc
