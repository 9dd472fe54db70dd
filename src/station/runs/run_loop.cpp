// The calibration run loop and its thread: start checks, per-pose iteration, endings and wrap-up.
#include "station/runs/run_loop.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/exception_text.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "calib/error.h"
#include "station/runs/auto_calib_poses.h"
#include "station/runs/pose_capture.h"
#include "station/runs/run_computation.h"
#include "station/runs/run_folder.h"
#include "station/runs/run_manifest.h"
#include "station/runs/target_search.h"

namespace orx::station::runs {

namespace {

using base::trim;

// An optional '+' and then only decimal digits, at least one, within 64 bits.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RunManifestPlan manifest_plan(const RunPlan& plan) {
  RunManifestPlan m;
  m.planned = plan.entries.size();
  m.skipped_movements = plan.skipped_movements;
  m.skipped_poses = plan.skipped_poses;
  m.park_counts = plan.park_counts;
  m.move_speed = plan.move_speed;
  m.calibration = plan.calibration;
  m.config_path = plan.config_path;
  return m;
}

// The manifest on disk now; why not, when it could not be written.
std::optional<std::string> put_manifest(const std::filesystem::path& run_dir, const RunPlan& plan,
                                        const std::vector<RunPoseRecord>& records, const char* status,
                                        const std::string& line) {
  if (auto written = write_run_manifest(run_dir, manifest_plan(plan), records, status, line); !written)
    return written.error();
  return std::nullopt;
}

// The run's ending taken by the run itself, unless a stop that gave up waiting already wrote it (its
// "cancelled" then stands): true in that case.
bool ending_taken_by_stop(RunState& run) {
  auto pending = run.ending.lock();
  if (!*pending) return false;
  if ((*pending)->written) return (*pending)->by_stop;
  (*pending)->written = true;
  return false;
}

// The run's ending, once: a second ending (a failure after a manifest was written) leaves the first,
// and so does a stop's that came first. Why the manifest could not be written, when it could not.
std::optional<std::string> write_manifest(RunState& run, RunTrail& trail, const RunPlan& plan, const char* status,
                                          const std::string& line) {
  if (!trail.run_dir || trail.manifest_written) return std::nullopt;
  trail.manifest_written = true;
  if (ending_taken_by_stop(run)) return std::nullopt;
  return put_manifest(*trail.run_dir, plan, trail.records, status, line);
}

// The line of a run whose ending was written (or tried): as it is, or saying that the manifest could not
// be written, in the progress too.
std::string line_after_manifest(RunState& run, const std::string& line, const std::optional<std::string>& failure) {
  if (!failure) return line;
  note_manifest_write_failure(progress_editor(run), line, *failure);
  return manifest_failure_line(line, *failure);
}

// The line of a run with too few pairs: the images (and the manifest, when it was written) are kept.
std::string insufficient_pairs_line(uint64_t usable, uint32_t min_pairs, const std::filesystem::path& run_dir,
                                    const std::optional<std::string>& manifest_failure) {
  if (!manifest_failure)
    return fmt::format(
        "only {} usable calibration poses, fewer than [calibration].min_pairs = {}: this run produces no "
        "calibration package (the captured images and manifest are kept in {} so they can be inspected manually "
        "and the run repeated)",
        usable, min_pairs, run_dir.string());
  return fmt::format(
      "only {} usable calibration poses, fewer than [calibration].min_pairs = {}: this run produces no calibration "
      "package (the captured images are kept in {} so they can be inspected manually and the run repeated; writing "
      "the run manifest failed: {})",
      usable, min_pairs, run_dir.string(), *manifest_failure);
}

Counts6 signed_counts(const std::array<uint16_t, 6>& c) {
  Counts6 out{};
  for (int i = 0; i < 6; ++i) out[i] = static_cast<int16_t>(c[i]);
  return out;
}

}  // namespace

RunOutcome fail_run(RunState& run, const std::string& text) {
  edit_progress(run, [&](RunProgress& p) {
    p.phase = RunPhase::failed;
    p.message = text;
  });
  return ended_as(RunOutcome::Form::failed, text);
}

Result<std::pair<uint64_t, uint64_t>, std::string> parse_run_pattern(const std::string& pattern) {
  const std::string_view text = trim(pattern);
  std::size_t at = std::string_view::npos, width = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == 'x' || text[i] == 'X' || text[i] == '*') {
      at = i;
      break;
    }
    if (text.compare(i, 2, "\xC3\x97") == 0) {  // U+00D7 MULTIPLICATION SIGN
      at = i;
      width = 2;
      break;
    }
  }
  if (at == std::string_view::npos)
    return fail(fmt::format("[calibration].pattern should be `<cols>x<rows>` (e.g. 8x6), got '{}'", text));
  const std::string_view cols_text = trim(text.substr(0, at));
  const std::string_view rows_text = trim(text.substr(at + width));
  const auto cols = parse_count(cols_text);
  if (!cols)
    return fail(fmt::format("[calibration].pattern has a non-integer {}: '{}' (should look like 8x6)", "column count",
                            cols_text));
  const auto rows = parse_count(rows_text);
  if (!rows)
    return fail(
        fmt::format("[calibration].pattern has a non-integer {}: '{}' (should look like 8x6)", "row count", rows_text));
  if (*cols < 2 || *rows < 2)
    return fail(fmt::format("[calibration].pattern '{}' does not form a chessboard: {}", text,
                            calib::format_calib_error(calib::CalibError{calib::InvalidBoardPattern{*cols, *rows}})));
  return std::make_pair(*cols, *rows);
}

namespace {

// How a pose's step leaves the run: on to the next pose, out of the pose loop (a stop), or the run's end
// with its outcome.
struct PoseStep {
  enum class Kind { next, leave, end };
  Kind kind = Kind::next;
  RunOutcome outcome;  // end
};

PoseStep leave_poses() {
  return {PoseStep::Kind::leave, {}};
}
PoseStep end_run(RunOutcome outcome) {
  return {PoseStep::Kind::end, std::move(outcome)};
}

// What the steps of one run share: its ports, plan and trail, the pattern and folder, the pairs kept
// so far and, in automatic mode, the positions learnt and the search's Jacobians.
struct RunSteps {
  const RunPorts& ports;
  RunState& run;
  const RunPlan& plan;
  RunTrail& trail;
  uint64_t cols = 0, rows = 0;
  std::filesystem::path run_dir{};
  std::vector<CapturedPair> pairs{};
  std::optional<AutoPositionState> positions{};
  JacobianCache jacobians{};
  uint32_t unconfirmed_in_row = 0;
  // The view at the last pose captured: what a move the arm could not confirm is held against. A pose
  // that failed in between (a detection that flickered) leaves it: an arm that stands still must not
  // pass for one that moved because a capture failed between two of its repeated views.
  std::optional<ViewCorners> last_view{};

  // The start checks, then the run's folder and, in automatic mode, the positions learnt before.
  std::optional<RunOutcome> open() {
    if (plan.entries.empty())
      return fail_run(run,
                      "the run pose table is empty: there is not a single runnable pose (calibration not started)");
    auto pattern = parse_run_pattern(plan.calibration.pattern);
    if (!pattern) return fail_run(run, pattern.error());
    std::tie(cols, rows) = *pattern;
    if (!ports.camera)
      return fail_run(run,
                      "no camera link: a calibration run needs the left and right images to capture chessboard "
                      "pictures (the camera is optional in general, but not for calibration)");
    auto folder = create_run_folder(run.output_root, std::chrono::system_clock::now());
    if (!folder) return fail_run(run, folder.error());
    run_dir = *folder;
    trail.run_dir = run_dir;
    edit_progress(run, [&](RunProgress& p) { p.run_dir = run_dir.string(); });
    trail.records.reserve(plan.entries.size());
    // From here a stop that outlasts its bound writes this run's manifest as cancelled, whatever the
    // run is doing then (a move that does not end, the computation): the process may end before the run.
    PendingEnding ending;
    ending.run_dir = run_dir;
    ending.plan = manifest_plan(plan);
    *run.ending.lock() = std::move(ending);
    if (plan.auto_mode) {
      LoadedAutoPositions loaded = load_auto_positions(run.output_root, plan.calibration.pattern);
      positions = std::move(loaded.state);
      if (loaded.warning) edit_progress(run, [&](RunProgress& p) { p.message = *loaded.warning; });
    }
    return std::nullopt;
  }

  void announce(const RunPlanEntry& planned, const std::string& label) {
    const uint64_t total = plan.entries.size();
    edit_progress(run, [&](RunProgress& p) {
      p.phase = RunPhase::moving;
      p.index = planned.index;
      p.label = label;
      p.movement = planned.movement;
      p.pose = planned.pose;
      p.statuses[label] = "Moving";
      p.message = fmt::format("Pose {}/{} - {}", planned.index, total, label);
    });
  }

  // The arm at the pose: in automatic mode steered onto its target (which fixes the pose's counts),
  // otherwise the taught move, with the run ending after too many moves in doubt.
  Result<JointMoveReport, PoseStep> reach(RunPlanEntry& entry, const std::string& label) {
    if (plan.auto_mode) {
      TargetFound found =
          search_auto_target(entry, label, plan, positions ? &*positions : nullptr, jacobians, run, ports, cols, rows);
      if (found.kind == TargetFound::Kind::stopped) return fail(leave_poses());
      if (found.kind == TargetFound::Kind::failed) return fail(end_run(fail_run(run, found.failure)));
      for (int i = 0; i < 6; ++i) entry.counts[i] = static_cast<uint16_t>(found.counts[i]);
      return std::move(found.report);
    }
    auto station = ports.station ? ports.station() : nullptr;
    if (!station)
      return fail(end_run(
          fail_run(run, "the adapter is gone: the calibration run cannot continue (station replaced or closed)")));
    auto moved = move_under_claim(*station, run, label, signed_counts(entry.counts), plan.move_speed);
    // A stop that parked the arm between the check above and this move refuses it: that is the stop. A
    // move that failed on its own (the arm lost) as the stop came is kept in the manifest as a failed pose.
    if (!moved && run.cancel.load()) {
      if (!moved.error().is<StationError::Busy>()) {
        fail_pose(entry, label, fmt::format("the joint move was not sent: {}", describe_station_error(moved.error())));
      }
      return fail(leave_poses());
    }
    if (!moved)
      return fail(end_run(fail_run(
          run, fmt::format("pose {}: the joint move was not sent: {}", label, describe_station_error(moved.error())))));
    // A move only the position cache could not confirm is judged by the view at the pose (`capture`).
    if (move_in_doubt(*moved))
      ++unconfirmed_in_row;
    else if (!moved->unconfirmed)
      unconfirmed_in_row = 0;
    if (unconfirmed_in_row >= kMaxUnconfirmedMoves)
      return fail(end_run(fail_run(run, unconfirmed_moves_text(label, unconfirmed_in_row, *moved->unconfirmed))));
    return std::move(*moved);
  }

  // A pose's record, in the trail and in the ending a stop may have to write.
  void keep_record(RunPoseRecord record) {
    trail.records.push_back(std::move(record));
    if (auto pending = run.ending.lock(); *pending) (*pending)->records.push_back(trail.records.back());
  }

  // A pose the run goes on past without a pair: counted, its status and its record say why.
  void fail_pose(const RunPlanEntry& entry, const std::string& label, const std::string& reason) {
    edit_progress(run, [&](RunProgress& p) {
      ++p.failed;
      p.statuses[label] = fmt::format("Failed: {}", reason);
    });
    keep_record(record_failed_pose(entry, reason));
  }

  // The capture at the pose: a kept pair (and in automatic mode the pose's position learnt), or a
  // failed pose the run goes on past.
  PoseStep capture(const RunPlanEntry& entry, const std::string& label, const JointMoveReport& report) {
    PoseCapture captured = capture_pose(entry, label, report, plan, cols, rows, run_dir, run, ports);
    if (captured.kind == PoseCapture::Kind::stopped) return leave_poses();
    if (captured.kind == PoseCapture::Kind::camera_lost)
      return end_run(fail_run(run, fmt::format("pose {}: the camera stopped delivering images, so the run cannot go "
                                               "on: {}",
                                               label, captured.reason)));
    if (captured.kind == PoseCapture::Kind::failed) {
      fail_pose(entry, label, captured.reason);
      return {};
    }
    // The position cache could not say where the joints went; the view can. A view that did not change
    // is an arm that stands still: its pair repeats the last one kept, and the move counts as doubted.
    const bool only_the_cache_failed = report.unconfirmed && !move_in_doubt(report);
    ViewCorners view{captured.pair.left_corners, captured.pair.right_corners};
    if (only_the_cache_failed && last_view && same_view(*last_view, view)) {
      std::error_code ignored;
      std::filesystem::remove(captured.pair.left_image, ignored);
      std::filesystem::remove(captured.pair.right_image, ignored);
      const std::string reason = same_view_text();
      fail_pose(entry, label, reason);
      if (++unconfirmed_in_row >= kMaxUnconfirmedMoves)
        return end_run(fail_run(run, unconfirmed_moves_text(label, unconfirmed_in_row, reason)));
      return {};
    }
    if (only_the_cache_failed) unconfirmed_in_row = 0;
    last_view = std::move(view);
    if (positions) {
      PositionCounts counts{};
      for (int i = 0; i < 6; ++i) counts[i] = entry.counts[i];
      set_point_counts(*positions, entry.movement, entry.pose, counts);
    }
    const std::size_t left_count = captured.pair.left_corners.size();
    const std::size_t right_count = captured.pair.right_corners.size();
    pairs.push_back(std::move(captured.pair));
    keep_record(std::move(captured.record));
    edit_progress(run, [&](RunProgress& p) {
      p.captured = pairs.size();
      p.statuses[label] = fmt::format("Captured ({}x{})", left_count, right_count);
    });
    return {};
  }

  // Every planned pose in order until the plan ends or a stop; an outcome when the run ends on the way.
  std::optional<RunOutcome> walk_poses() {
    for (const RunPlanEntry& planned : plan.entries) {
      if (run.cancel.load()) break;
      const std::string label = pose_label(planned.movement, planned.pose);
      announce(planned, label);
      RunPlanEntry entry = planned;
      auto report = reach(entry, label);
      PoseStep step = report ? capture(entry, label, *report) : std::move(report.error());
      if (step.kind == PoseStep::Kind::leave) break;
      if (step.kind == PoseStep::Kind::end) return std::move(step.outcome);
    }
    return std::nullopt;
  }

  // The arm handed to the computation under the run's claim; the run's ending when that is refused.
  std::optional<RunOutcome> enter_computation() {
    auto station = ports.station ? ports.station() : nullptr;
    if (!station) return fail_run(run, "the adapter is gone: the calibration run cannot enter the computation");
    auto entered = run.claim.with([&](const ArmClaim& claim) { return station->enter_computation(claim); });
    if (!entered)
      entered = fail(StationError::busy("enter calibration computation",
                                        "the calibration run no longer holds the arm (it was stopped and handed back)",
                                        ArmOwnerKind::run));
    if (*entered) return std::nullopt;
    if (ending_taken_by_stop(run)) {
      trail.manifest_written = true;
      return ended_as(RunOutcome::Form::cancelled);
    }
    return fail_run(
        run, fmt::format("failed to enter calibration computation: {}", describe_station_error(entered->error())));
  }

  // The computation over the pairs kept, and the run's manifest with its result.
  RunOutcome compute() {
    const ProgressEditor editor = progress_editor(run);
    mark_capture_complete(editor, pairs.size());
    const ComputationOutcome computed =
        run_computation_stage(editor, manifest_plan(plan), run_dir, cols, rows, pairs, trail.records);
    if (ending_taken_by_stop(run)) {
      // A failed stage writes its own manifest; the stop's record of the run stands.
      if (computed.form == ComputationOutcome::Form::failed)
        if (auto failure = put_manifest(run_dir, plan, trail.records, kStatusCancelled, kCancelledLine))
          note_manifest_write_failure(editor, kCancelledLine, *failure);
      trail.manifest_written = true;
      return ended_as(RunOutcome::Form::cancelled);
    }
    if (computed.form == ComputationOutcome::Form::failed) {
      trail.manifest_written = true;  // the stage wrote its "compute_failed" manifest itself
      RunOutcome failed = ended_as(RunOutcome::Form::failed, computed.line);
      failed.computed = true;
      return failed;
    }
    if (positions && computed.passed)
      if (auto saved = save_auto_positions(*positions); !saved)
        note_auto_positions_write_failure(editor, saved.error());
    const auto failure =
        write_manifest(run, trail, plan, computed.passed ? kStatusSucceeded : kStatusQualityGateFailed, computed.line);
    RunOutcome completed = ended_as(RunOutcome::Form::completed, line_after_manifest(run, computed.line, failure));
    completed.package_dir = computed.package_dir;
    completed.passed = computed.passed;
    completed.computed = true;
    return completed;
  }

  // After the poses: the stop's ending, too few pairs, or the computation.
  RunOutcome finish() {
    if (run.cancel.load()) {
      // The stop that asked for it writes the manifest once it knows where the arm went: its park or the
      // wrap-up's comes after this.
      RunOutcome cancelled = ended_as(RunOutcome::Form::cancelled);
      if (run.stop_writes_ending.load())
        trail.manifest_written = true;
      else
        cancelled.manifest_failure = write_manifest(run, trail, plan, kStatusCancelled, kCancelledLine);
      return cancelled;
    }
    const uint64_t usable = pairs.size();
    const uint32_t min_pairs = plan.calibration.min_pairs;
    if (usable < min_pairs) {
      std::string line = insufficient_pairs_line(usable, min_pairs, run_dir, std::nullopt);
      mark_run_insufficient(progress_editor(run), usable, line);
      if (auto failure = write_manifest(run, trail, plan, kStatusInsufficientPairs, line)) {
        // The manifest the line speaks of is not there.
        line = insufficient_pairs_line(usable, min_pairs, run_dir, failure);
        mark_run_insufficient(progress_editor(run), usable, line);
      }
      return ended_as(RunOutcome::Form::failed, line);
    }
    if (auto refused = enter_computation()) return std::move(*refused);
    return compute();
  }
};

RunOutcome run_loop_body(const RunPorts& ports, RunState& run, const RunPlan& plan, RunTrail& trail) {
  RunSteps steps{ports, run, plan, trail};
  if (auto refused = steps.open()) return std::move(*refused);
  if (auto ended = steps.walk_poses()) return std::move(*ended);
  return steps.finish();
}

}  // namespace

RunOutcome calibration_run_loop(const RunPorts& ports, RunState& run, const RunPlan& plan, RunTrail& trail) {
  RunOutcome outcome = run_loop_body(ports, run, plan, trail);
  // The history must see every run that made a folder, also those that ended without one of the
  // loop's own endings (a move not sent, the station gone, the computation refused, a failed search).
  if (outcome.form == RunOutcome::Form::failed)
    outcome.line =
        line_after_manifest(run, outcome.line, write_manifest(run, trail, plan, kStatusFailed, outcome.line));
  return outcome;
}

RunOutcome calibration_run_loop(const RunPorts& ports, RunState& run, const RunPlan& plan) {
  RunTrail trail;
  return calibration_run_loop(ports, run, plan, trail);
}

RunOutcome fail_run_on_exception(RunState& run, const RunPlan& plan, RunTrail& trail,
                                 const std::string& what) noexcept {
  RunOutcome outcome = ended_as(RunOutcome::Form::failed);
  try {
    outcome = fail_run(run, fmt::format("the calibration run stopped on an unexpected error: {}", what));
    outcome.line =
        line_after_manifest(run, outcome.line, write_manifest(run, trail, plan, kStatusFailed, outcome.line));
  } catch (...) {
    // Out of memory while reporting: the wrap-up still parks the arm and clears the running flag.
  }
  return outcome;
}

namespace {

// The run's line as the progress message and the published result; `ok` as published. A run whose own
// park failed is no success, whatever its computation gave: the line says why.
void publish_result(const RunPlan& plan, RunState& run, const RunOutcome& outcome,
                    const std::optional<ParkOutcome>& park, bool& ok) {
  const RunProgress progress = read_progress(run);
  const uint64_t finished = unix_seconds_now();
  // Under the ending's lock, which a stop holds while it writes the "cancelled" manifest: whether that
  // write comes before this or after it (the stop then amends the line), a failed one is said.
  auto pending = run.ending.lock();
  std::string line;
  std::string package_dir;
  ok = false;
  switch (outcome.form) {
    case RunOutcome::Form::completed:
      line = outcome.line;
      package_dir = outcome.package_dir;
      ok = outcome.passed;
      break;
    case RunOutcome::Form::cancelled: {
      std::optional<std::string> manifest_failure = outcome.manifest_failure;
      if (*pending && (*pending)->by_stop) manifest_failure = (*pending)->write_failure;
      line = stopped_result_line(manifest_failure);
      break;
    }
    case RunOutcome::Form::failed:
      line = outcome.line;
      break;
  }
  if (park && park->failure) {
    ok = false;
    line = fmt::format("{} (returning to the safe pose failed: {})", line, describe_station_error(*park->failure));
  }
  edit_progress(run, [&](RunProgress& p) {
    p.phase = ok ? RunPhase::finished : RunPhase::failed;
    p.message = line;
  });
  RunResult r;
  r.line = line;
  r.run_dir = progress.run_dir;
  r.package_dir = package_dir;
  r.total = progress.total;
  r.captured = progress.captured;
  r.usable = progress.usable;
  r.finished_unix_s = finished;
  r.ok = ok;
  r.cancelled = outcome.form == RunOutcome::Form::cancelled;
  r.camera_serial = plan.camera_serial;
  *run.result.lock() = std::move(r);
}

// Returns the arm to the safe pose when the run still holds it (no stop took the claim first) and keeps
// how that went for a stop waiting on the run's end; none when a stop had taken the claim.
std::optional<ParkOutcome> park_if_claimed(const RunPorts& ports, RunState& run, RunEnd end) {
  std::optional<ArmClaim> claim = run.claim.take();
  if (!claim) return std::nullopt;
  ParkOutcome park;
  try {
    auto station = ports.station ? ports.station() : nullptr;
    if (!station) {
      park.failure =
          StationError::worker_unavailable("return the arm to the safe pose", "the station was replaced or closed");
    } else if (auto back = station->end_calibration_run(std::move(*claim), end); !back) {
      park.failure = back.error();
    } else {
      park.unconfirmed = back->unconfirmed;
    }
  } catch (...) {
    park.failure =
        StationError::internal(base::exception_text(std::current_exception(), "an exception that carries no text"));
  }
  *run.park.lock() = park;
  return park;
}

void start_automatic_upload(const RunPlan& plan, const RunPorts& ports, const RunOutcome& outcome, bool ok) {
  if (ok && plan.auto_upload && outcome.form == RunOutcome::Form::completed) {
    if (auto station = ports.station ? ports.station() : nullptr) {
      station->push_station_log(
          "Automatic upload is on: wrap-up done, starting to upload the calibration package to the board and load it");
      if (auto started = station->start_upload(); !started)
        station->push_station_log(fmt::format("automatic upload did not start: {}", started.error()));
    }
  }
}

std::string exception_text(std::exception_ptr thrown) {
  return base::exception_text(std::move(thrown), "an exception that carries no text");
}

}  // namespace

void station_run_thread_body(const RunPlan& plan, const RunPorts& ports, RunState& run) {
  // An exception must not end the program through std::terminate with the arm owned by the run: it
  // fails the run, and the arm is still parked and the run's end marked below.
  RunTrail trail;
  RunOutcome outcome;
  try {
    outcome = calibration_run_loop(ports, run, plan, trail);
  } catch (...) {
    try {
      outcome = fail_run_on_exception(run, plan, trail, exception_text(std::current_exception()));
    } catch (...) {
      outcome = RunOutcome{};  // not even the text could be kept: a failed run without a line
    }
  }
  // The park comes before the result, so that the result says whether the arm is back.
  std::optional<ParkOutcome> park;
  try {
    const RunEnd end = outcome.form == RunOutcome::Form::completed && outcome.passed ? RunEnd::calibrated
                       : outcome.computed                                            ? RunEnd::computed
                                                                                     : RunEnd::not_computed;
    park = park_if_claimed(ports, run, end);
  } catch (...) {
    park = ParkOutcome{std::nullopt, StationError::internal("the return to the safe pose could not be recorded")};
  }
  bool ok = false;
  try {
    publish_result(plan, run, outcome, park, ok);
  } catch (...) {
    ok = false;
  }
  run.activity.end();  // the upload below may start only once the run has ended
  if (!park || park->failure) return;
  try {
    start_automatic_upload(plan, ports, outcome, ok);
  } catch (...) {}
}

}  // namespace orx::station::runs
