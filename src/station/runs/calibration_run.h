// The calibration run as one owner: it starts and joins the thread "station-run", keeps the run's
// progress and last result behind their locks, and holds the run's arm claim from the start until the
// park. A stop cancels, parks, and waits for the run's end within its bound; nothing detaches. The
// station source owns one per source, as the live session is owned on the camera side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "station/arm/arm_owner.h"
#include "station/config/run_plan.h"
#include "station/errors/errors.h"
#include "station/errors/result.h"
#include "station/runs/run_ports.h"
#include "station/runs/run_state.h"

namespace orx::station::runs {

// What the run's thread does with the plan, its ports and its state: the calibration loop and its
// wrap-up (station_run_thread_body). A body parks through the claim slot and marks the run's end itself
// when something must follow it (the automatic upload); the thread marks it otherwise.
using RunBody = std::function<void(const RunPlan&, const RunPorts&, RunState&)>;

// How long a stop waits for the run's end after parking: the computation is never cut short, but a
// stop at exit must answer within the exit's bound for the whole stop, park included (that bound,
// `stop_bound`, is built from this one and the arm's).
inline constexpr std::chrono::milliseconds kRunStopWait{20'000};

struct RunStartRefused {
  enum class Why { running, thread };
  Why why = Why::running;
  std::string text;  // thread: why the thread could not be created
  ArmClaim claim;    // handed back to the caller, still held
};

struct RunStopped {
  bool was_running = false;     // false: nothing to stop (the claim and the result are untouched)
  bool parked_by_stop = false;  // this stop took the claim and parked (or tried to)
  // The arm's move under way did not end within the arm's bound: nobody parked, the arm is where the
  // run left it.
  bool arm_stuck = false;
  // The park, this stop's or else that of the run's wrap-up; none when neither had parked by the
  // time the stop answered.
  std::optional<ParkOutcome> park;
  bool ended = false;              // the run ended within the bound
  bool cancelled_by_stop = false;  // the run outlasted the bound: this stop wrote "cancelled"
  // The manifest this stop wrote as "cancelled", whether the run had ended or not.
  bool wrote_cancelled = false;
  // Why that manifest could not be written; the run's result line says it too.
  std::optional<std::string> manifest_failure;
};

// Where the stop left the arm, from its park (or the run's own): every sentence about the arm after a
// stop, and the stopped run's manifest, come from this.
ArmEnding arm_ending(const RunStopped& stopped);

class CalibrationRun {
 public:
  explicit CalibrationRun(std::filesystem::path output_root, RunBody body = {});
  // Stops (parking the arm) and joins.
  ~CalibrationRun();
  CalibrationRun(const CalibrationRun&) = delete;
  CalibrationRun& operator=(const CalibrationRun&) = delete;

  // Refused while a run is going (its claim handed back to the caller untouched); a run that has ended
  // is joined first. Resets the progress and the last result and starts the thread with `claim`.
  Result<Done, RunStartRefused> start(RunPlan plan, ArmClaim claim, RunPorts ports);
  // Cancels; parks through the ports when the run still holds the claim (waiting for a move under way
  // at most the ports' arm job bound); waits for the run's end within `bound` (and the run's own park
  // when its wrap-up took the claim) and joins it. The run's manifest is then written as cancelled with
  // where the arm was left, unless the run wrote its own ending first (the computation finished); when
  // the run outlasts the bound, whatever it is doing, the thread is joined by the next start or the
  // destructor. Not from the run's thread.
  RunStopped stop(std::chrono::milliseconds bound = kRunStopWait);
  // The longest a stop may take with the arm of the last run started: a move under way, the park and
  // the wait for the run's end.
  std::chrono::milliseconds stop_bound() const;
  // The longest one arm job of the last run started may take (its move or its park).
  std::chrono::milliseconds arm_job_bound() const { return std::chrono::milliseconds(arm_job_bound_ms_.load()); }

  // Waits for the run to end by itself within `bound` and joins it; false when the bound passed first.
  bool finish(std::chrono::milliseconds bound);

  bool running() const { return state_.activity.active(); }
  RunProgress progress() const;
  std::optional<RunResult> last_result() const;
  // For the tests: a result as a finished run would have left it.
  void restore_result(RunResult result);
  const std::filesystem::path& output_root() const { return state_.output_root; }

 private:
  void join_ended();
  void wrap_up_left_over(const RunPorts& ports) noexcept;
  // With the ending's lock held: a published stopped line says the manifest could not be written.
  void say_manifest_failure_in_result(const std::string& failure);

  RunBody body_;
  RunPorts ports_;  // of the current run, for the park a stop makes
  mutable RunState state_;
  // Held by start and stop over their whole step, so that a stop never races a start's reset.
  std::mutex control_;
  std::optional<std::thread> thread_;
  std::atomic<int64_t> arm_job_bound_ms_{kDefaultArmJobBound.count()};
};

}  // namespace orx::station::runs
