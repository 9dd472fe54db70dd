// The calibration run's owner; see calibration_run.h.
#include "station/runs/calibration_run.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/exception_text.h"
#include "base/thread_name.h"
#include "station/runs/run_loop.h"
#include "station/runs/run_manifest.h"

namespace orx::station::runs {

CalibrationRun::CalibrationRun(std::filesystem::path output_root, RunBody body)
    : body_(body ? std::move(body) : RunBody(&station_run_thread_body)) {
  state_.output_root = std::move(output_root);
}

CalibrationRun::~CalibrationRun() {
  try {
    stop();
  } catch (...) {
    // The park failed on an exception: the thread is still joined below.
  }
  std::lock_guard held(control_);
  if (thread_ && thread_->joinable()) thread_->join();
}

void CalibrationRun::wrap_up_left_over(const RunPorts& ports) noexcept {
  try {
    // A body that ended without its wrap-up still hands the arm back and leaves no "Calibrating" behind.
    if (std::optional<ArmClaim> claim = state_.claim.take()) {
      ParkOutcome park;
      auto station = ports.station ? ports.station() : nullptr;
      if (!station)
        park.failure =
            StationError::worker_unavailable("return the arm to the safe pose", "the station was replaced or closed");
      else if (auto back = station->end_calibration_run(std::move(*claim), RunEnd::not_computed); !back)
        park.failure = back.error();
      else
        park.unconfirmed = back->unconfirmed;
      *state_.park.lock() = std::move(park);
    }
    auto progress = state_.progress.lock_unless_poisoned();
    if (progress && run_phase_active((*progress)->phase)) (*progress)->phase = RunPhase::failed;
  } catch (...) {}
}

void CalibrationRun::join_ended() {
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

Result<Done, RunStartRefused> CalibrationRun::start(RunPlan plan, ArmClaim claim, RunPorts ports) {
  std::lock_guard held(control_);
  if (state_.activity.active()) return fail(RunStartRefused{RunStartRefused::Why::running, {}, std::move(claim)});
  join_ended();
  std::string failure;
  // Whatever fails from here on (the thread, memory, a port that cannot be copied), the claim goes back
  // to the caller and nothing stays "Calibrating".
  try {
    state_.cancel.store(false);
    state_.stop_writes_ending.store(false);
    *state_.result.lock() = std::nullopt;
    *state_.ending.lock() = std::nullopt;
    *state_.park.lock() = std::nullopt;
    {
      auto progress = state_.progress.lock();
      *progress = RunProgress{};
      progress->message = fmt::format("Preparing: {} poses in total", plan.entries.size());
      progress->total = plan.entries.size();
      progress->phase = RunPhase::moving;
    }
    state_.claim.put(std::move(claim));
    state_.activity.begin();
    ports_ = ports;
    arm_job_bound_ms_.store(ports.arm_job_bound.count());
    thread_.emplace([this, plan = std::move(plan), ports = std::move(ports)] {
      base::set_current_thread_name("station-run");
      try {
        body_(plan, ports, state_);
      } catch (...) {
        // The calibration body catches its own faults; should one still escape, the run must still end.
      }
      wrap_up_left_over(ports);
      state_.activity.end();
    });
    return Done{};
  } catch (const std::system_error& e) {
    failure = fmt::format("the station-run thread should be creatable: {}", e.what());
  } catch (...) {
    failure = fmt::format("the calibration run could not be started: {}",
                          base::exception_text(std::current_exception(), "an exception that is not a standard error"));
  }
  thread_.reset();
  if (state_.activity.active()) state_.activity.end();
  if (auto progress = state_.progress.lock_unless_poisoned()) (*progress)->phase = RunPhase::idle;
  std::optional<ArmClaim> back = state_.claim.take();
  return fail(
      RunStartRefused{RunStartRefused::Why::thread, std::move(failure), back ? std::move(*back) : std::move(claim)});
}

RunStopped CalibrationRun::stop(std::chrono::milliseconds bound) {
  std::lock_guard held(control_);
  RunStopped out;
  if (!state_.activity.active()) {
    join_ended();
    return out;
  }
  out.was_running = true;
  state_.stop_writes_ending.store(true);
  state_.cancel.store(true);
  // A move under way ends within the arm's own bound, and the claim is free then; an arm job that
  // outlasts it is stuck, and the stop cannot park under it.
  const std::chrono::milliseconds arm_job = ports_.arm_job_bound;
  RunClaimSlot::Taken taken = state_.claim.take_within(arm_job);
  if (!taken.in_time) {
    out.arm_stuck = true;
  } else if (taken.claim) {
    out.parked_by_stop = true;
    ParkOutcome park;
    auto station = ports_.station ? ports_.station() : nullptr;
    if (!station)
      park.failure =
          StationError::worker_unavailable("return the arm to the safe pose", "the station was replaced or closed");
    else if (auto parked = station->end_calibration_run(std::move(*taken.claim), RunEnd::not_computed); !parked)
      park.failure = parked.error();
    else
      park.unconfirmed = parked->unconfirmed;
    out.park = std::move(park);
  }
  if (!out.arm_stuck) {
    // After this stop's park only the computation may still go; otherwise the run's wrap-up parks first.
    out.ended = state_.activity.wait_for_end(out.parked_by_stop ? bound : bound + arm_job);
    if (!out.parked_by_stop) out.park = *state_.park.lock();
  }
  // A run that ended on the stop left its manifest to it, since only now is known where the arm went;
  // one that outlasts the bound (stuck in a move, or in its computation) gets "cancelled" now, since the
  // process may end before the run does.
  {
    auto pending = state_.ending.lock();
    if (*pending && !(*pending)->written) {
      (*pending)->written = true;
      (*pending)->by_stop = true;
      out.wrote_cancelled = true;
      out.cancelled_by_stop = !out.ended;
      if (auto written = write_run_manifest((*pending)->run_dir, (*pending)->plan, (*pending)->records,
                                            kStatusCancelled, kCancelledLine, arm_ending(out));
          !written) {
        (*pending)->write_failure = written.error();
        out.manifest_failure = written.error();
        note_manifest_write_failure(progress_editor(state_), kCancelledLine, written.error());
        say_manifest_failure_in_result(written.error());
      }
    }
  }
  if (out.ended) join_ended();
  return out;
}

void CalibrationRun::say_manifest_failure_in_result(const std::string& failure) {
  // The run's wrap-up published its stopped line already, which says the manifest is kept: it is not.
  auto result = state_.result.lock();
  if (!*result || !(*result)->cancelled) return;
  const std::string kept = stopped_result_line();
  std::string& line = (*result)->line;
  if (line.rfind(kept, 0) == 0) line = stopped_result_line(failure) + line.substr(kept.size());
  state_.progress.lock()->message = line;
}

ArmEnding arm_ending(const RunStopped& stopped) {
  if (stopped.arm_stuck)
    return {ArmReturn::not_returned,
            "the run's joint move did not end within the arm's time-out, so nobody parked it: the arm is where "
            "the run left it"};
  if (!stopped.park)
    return {ArmReturn::not_returned,
            "the run's own wrap-up had not returned the arm to the safe pose when the stop gave up waiting"};
  const ParkOutcome& park = *stopped.park;
  if (park.failure) {
    // Sent, but the arm did not answer or read off the safe pose: it may be anywhere on the way.
    if (park.failure->is<StationError::ParkUnconfirmed>())
      return {ArmReturn::not_confirmed, describe_station_error(*park.failure)};
    return {ArmReturn::not_returned, describe_station_error(*park.failure)};
  }
  if (park.unconfirmed) return {ArmReturn::not_confirmed, *park.unconfirmed};
  return {ArmReturn::parked, {}};
}

std::chrono::milliseconds CalibrationRun::stop_bound() const {
  const std::chrono::milliseconds arm_job{arm_job_bound_ms_.load()};
  return arm_job + arm_job + kRunStopWait;
}

bool CalibrationRun::finish(std::chrono::milliseconds bound) {
  std::lock_guard held(control_);
  if (!state_.activity.wait_for_end(bound)) return false;
  join_ended();
  return true;
}

RunProgress CalibrationRun::progress() const {
  return read_progress(state_);
}

std::optional<RunResult> CalibrationRun::last_result() const {
  auto result = state_.result.lock_unless_poisoned();
  return result ? **result : std::nullopt;
}

void CalibrationRun::restore_result(RunResult result) {
  *state_.result.lock() = std::move(result);
}

}  // namespace orx::station::runs
