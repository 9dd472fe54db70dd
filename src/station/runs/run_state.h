// What one calibration run works on while its thread goes: the cancel flag, the progress and the result
// as the station shows them, and the run's hold on the arm. The loop functions and CalibrationRun share
// it; nothing outside runs/ reaches it (the station reads copies through CalibrationRun).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "station/arm/arm_owner.h"
#include "station/errors/errors.h"
#include "station/runs/run_manifest.h"
#include "station/runs/run_progress_edit.h"

namespace orx::station::runs {

struct RunProgress {
  std::string label, movement, pose, message, run_dir;
  uint64_t index = 0, total = 0, captured = 0;
  uint64_t usable = 0;  // captured pairs handed to the computation
  uint64_t failed = 0;  // poses that failed so far
  std::vector<std::string> captured_list;
  std::map<std::string, std::string> statuses;  // pose label -> "Moving", "Captured (AxB)", "Failed: ..."
  RunPhase phase = RunPhase::idle;
};

// Whether the run is between its start and its ending (the station shows "Calibrating").
constexpr bool run_phase_active(RunPhase phase) {
  return phase == RunPhase::moving || phase == RunPhase::settling || phase == RunPhase::capturing ||
         phase == RunPhase::computing;
}

struct RunResult {
  std::string line;
  std::string run_dir;
  std::string package_dir;
  uint64_t total = 0, captured = 0, usable = 0;
  uint64_t finished_unix_s = 0;
  bool ok = false;
  bool cancelled = false;  // the operator's stop ended the run (a stop during the computation that it
                           // outlasted ends it too)
  // The camera the run calibrated, taken when it started: its package belongs on that camera's board only.
  std::string camera_serial;
};

// The run's hold on the arm, from its start until its park. Whoever takes it out parks: the run's own
// wrap-up or a stop, never both; a move or the computation entry made while it is out is refused.
class RunClaimSlot {
 public:
  // What a bounded take found: whether the slot was free in time, and the claim when it was still in.
  struct Taken {
    bool in_time = false;
    std::optional<ArmClaim> claim;
  };

  void put(ArmClaim claim) {
    std::unique_lock held(mutex_);
    idle_.wait(held, [&] { return !busy_; });
    claim_ = std::move(claim);
  }
  std::optional<ArmClaim> take() {
    std::unique_lock held(mutex_);
    idle_.wait(held, [&] { return !busy_; });
    return std::exchange(claim_, std::nullopt);
  }
  // As take, but waits at most `bound` for a move under way: an arm that never ends its move must not
  // hold a stop past its bound.
  Taken take_within(std::chrono::milliseconds bound) {
    std::unique_lock held(mutex_);
    if (!idle_.wait_for(held, bound, [&] { return !busy_; })) return {};
    return {true, std::exchange(claim_, std::nullopt)};
  }
  bool held() const {
    std::unique_lock held(mutex_);
    idle_.wait(held, [&] { return !busy_; });
    return claim_.has_value();
  }
  // Calls `f` with the claim while the slot holds it; the slot stays taken for the call, so a stop that
  // parks waits for a move under way instead of parking under it. None when the claim is out.
  template <class F>
  auto with(F&& f) -> std::optional<decltype(f(std::declval<const ArmClaim&>()))> {
    {
      std::unique_lock held(mutex_);
      idle_.wait(held, [&] { return !busy_; });
      if (!claim_) return std::nullopt;
      busy_ = true;
    }
    struct Release {
      RunClaimSlot& slot;
      ~Release() {
        {
          std::lock_guard held(slot.mutex_);
          slot.busy_ = false;
        }
        slot.idle_.notify_all();
      }
    } release{*this};
    return std::forward<F>(f)(std::as_const(*claim_));
  }

 private:
  // A flag and a condition instead of a timed mutex: the bounded wait of a timed mutex is invisible to
  // ThreadSanitizer, which then reports every unlock after it as a fault.
  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  bool busy_ = false;  // a call of `with` runs; the claim is its own until it ends
  std::optional<ArmClaim> claim_;
};

// How the run's arm was parked at its end: confirmed, sent there without the arm confirming it, or not
// parked (the park failed, or the arm gave a reason to doubt it).
struct ParkOutcome {
  std::optional<std::string> unconfirmed;  // sent to the safe pose; why the arm could not confirm it
  std::optional<StationError> failure;     // not parked: why
  bool confirmed() const { return !unconfirmed && !failure; }
};

// The manifest a stop writes for a run that outlasts the stop's bound in any phase (a move that does
// not end, the computation), kept by the run from its folder's making on with the poses recorded so far.
// Written once: by the stop ("cancelled") or by the run (its own ending).
struct PendingEnding {
  std::filesystem::path run_dir;
  RunManifestPlan plan;
  std::vector<RunPoseRecord> records;
  bool written = false;
  bool by_stop = false;
  std::optional<std::string> write_failure;  // by_stop: why the stop's write failed
};

// Whether a run is between its start and the end of its wrap-up (the park), with a bounded wait for
// that end.
class RunActivity {
 public:
  void begin() {
    std::lock_guard held(mutex_);
    active_ = true;
  }
  void end() {
    {
      std::lock_guard held(mutex_);
      active_ = false;
    }
    ended_.notify_all();
  }
  bool active() const {
    std::lock_guard held(mutex_);
    return active_;
  }
  // True once the run has ended, false when `bound` passed first.
  bool wait_for_end(std::chrono::milliseconds bound) {
    std::unique_lock held(mutex_);
    return ended_.wait_for(held, bound, [this] { return !active_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  bool active_ = false;
};

struct RunState {
  RunActivity activity;
  std::filesystem::path output_root;
  std::atomic<bool> cancel{false};
  // Set by a stop before it cancels: the stop writes the "cancelled" manifest, once it knows where the
  // arm went (its park or the wrap-up's), so the run leaves that ending to it.
  std::atomic<bool> stop_writes_ending{false};
  base::Guarded<RunProgress> progress;
  base::Guarded<std::optional<RunResult>> result;
  RunClaimSlot claim;
  base::Guarded<std::optional<PendingEnding>> ending;
  // The park of the run's own wrap-up, once made: what a stop that found the claim taken reports.
  base::Guarded<std::optional<ParkOutcome>> park;
};

// One locked update of the whole progress record.
void edit_progress(RunState& run, const std::function<void(RunProgress&)>& edit);
// A copy of the progress record (an empty one when an earlier edit failed half-way).
RunProgress read_progress(RunState& run);
// The run's progress record edited under its lock, as the manifest, computation and position-file
// modules expect it.
ProgressEditor progress_editor(RunState& run);

}  // namespace orx::station::runs
