// The start of a calibration run: the teach step, the deploy and configuration checks, the run table
// and skip list, the automatic 3 x 5 plan, the arm claim and the hand-over to the run thread.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "station/source/dispatcher.h"

namespace orx::station::source {
namespace {

using json = nlohmann::json;

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
  return out;
}

CommandResult refuse(RealStationSource& source, std::string code, std::string message,
                     std::optional<std::string> detail = std::nullopt) {
  return fail(StationCommandError::make(std::move(code), std::move(message), std::move(detail)));
}

CommandResult teach_step(RealStationSource& source, const std::string& label) {
  auto held = source.lock_arm();
  ArmSession& arm = source.arm();
  const auto& groups = arm.config.movements;
  if (groups.empty()) {
    const std::string message =
        "The config has no movement group: automatic calibration has no nearest position to walk to";
    source.push_station_log(message);
    return refuse(source, "station_auto_poses_incomplete", message);
  }
  const MovementGroup& first = groups.front();
  auto center = first.poses.find("center");
  if (center == first.poses.end()) {
    source.push_station_log(
        fmt::format("movement '{}' has no center pose: teach the center position first, then do automatic calibration",
                    first.name));
    return refuse(source, "station_auto_poses_incomplete",
                  "The first movement group has no center pose: teach the center position first, then do automatic "
                  "calibration");
  }
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
  if (auto ok = ensure_arm_owner_not(*arm.owner, "move a joint", {}); !ok)
    return fail(station_error_to_command_error(ok.error()));
  auto moved = run_joint_move_job(arm, "auto_teach", center->second, arm.settings.park_mode, arm.settings.move_speed,
                                  arm.settings.park_time_ms);
  if (!moved) return fail(station_error_to_command_error(moved.error()));
  for (auto& line : render_move_report(*moved)) source.push_station_log(std::move(line));
  source.push_station_log(
      fmt::format("'{}' teach step: sent a joint move to {}.center and waited out the estimated "
                  "travel + settle; this is open loop, with no position readback confirmation",
                  label, first.name));
  return std::optional<json>(
      json{{"teach", true},
           {"movement", first.name},
           {"pose", "center"},
           {"counts", counts_json(center->second)},
           {"report", move_report_json(*moved)},
           {"note",
            "The teach step only sends the arm to the nearest position; the page overlays the teach frame, and the "
            "3x5 run starts only after you confirm and click start"}});
}

}  // namespace

CommandResult start_station_run(RealStationSource& source, const std::string& label,
                                const std::vector<std::string>& skip_poses, bool auto_mode, bool teach,
                                bool auto_upload) {
  if (teach) {
    if (!auto_mode)
      return refuse(source, "invalid_args",
                    "the teach step only makes sense in automatic calibration mode: teach must be given together with "
                    "auto");
    return teach_step(source, label);
  }
  StationRunContext& run = source.run_context();
  {
    bool deploying;
    {
      std::lock_guard held(source.deploy_status().mutex);
      deploying = source.deploy_status().status.state == DeployState::deploying;
    }
    if (deploying || upload_in_progress()) {
      const std::string message =
          "The upload is re-registering the board's USB gadget and the video channel will disappear; start again after "
          "the upload finishes";
      source.push_station_log(fmt::format("'{}' refused: {}", label, message));
      source.push_station_log(message);
      return refuse(source, "deploy_deploying", message);
    }
  }
  // A run thread that is still winding down must be gone before a new one may start.
  if (run.running.load()) {
    const std::string message =
        "The previous calibration run is still running or winding down: stop it (or wait for it to finish) before "
        "starting a new one";
    source.push_station_log(fmt::format("'{}' refused: {}", label, message));
    return refuse(source, "station_run_active", message);
  }
  {
    std::optional<std::thread> previous;
    {
      std::lock_guard held(run.thread_mutex);
      previous = std::exchange(run.thread, std::nullopt);
    }
    if (previous && previous->joinable()) {
      if (previous->get_id() == std::this_thread::get_id()) {
        previous->detach();
      } else {
        previous->join();
      }
    }
  }

  RunPlan plan;
  std::vector<std::string> skipped_names;
  {
    auto held = source.lock_arm();
    ArmSession& arm = source.arm();
    if (source.reload_config_after_writeback()) {
      source.publish_plan(arm.config);
      source.push_station_log(fmt::format("'{}': loading config", label));
    }
    const StationConfig config = arm.config;
    const auto structural = check_movement_groups(config.movements);
    if (!structural.empty()) {
      source.push_station_log(
          fmt::format("'{}' refused: the config still has {} structural problems", label, structural.size()));
      return refuse(
          source, "station_config_incomplete",
          fmt::format("The config still has {} structural problems, so calibration cannot start(missing poses "
                      "do not count: that just means \"not run this round\", see the snapshot's poses.missing)",
                      structural.size()),
          join(structural, "; "));
    }
    std::vector<RunPlanEntry> table;
    std::vector<std::string> problems;
    for (const MovementGroup& g : config.movements) {
      if (g.poses.empty()) {
        plan.skipped_movements.push_back(g.name);
        continue;
      }
      std::vector<std::string> names;
      for (const char* b : kBuiltinPoseNames)
        if (g.poses.count(b)) names.emplace_back(b);
      for (const auto& [name, counts] : g.poses)
        if (std::find(std::begin(kBuiltinPoseNames), std::end(kBuiltinPoseNames), name) == std::end(kBuiltinPoseNames))
          names.push_back(name);
      for (const auto& name : names) {
        const Counts6& counts = g.poses.at(name);
        std::optional<std::string> problem;
        for (int axis = 0; axis < 6 && !problem; ++axis) {
          if (counts[axis] < 0 || counts[axis] > kMaxCount)
            problem = fmt::format("invalid pose counts: {} in {}.{} (no truncation, no zero padding)",
                                  fmt::format("axis {} count {} is outside the valid range {}..={}", axis + 1,
                                              counts[axis], 0, kMaxCount),
                                  g.name, name);
        }
        if (problem) {
          problems.push_back(*problem);
          continue;
        }
        RunPlanEntry e;
        e.movement = g.name;
        e.pose = name;
        for (int axis = 0; axis < 6; ++axis) e.counts[axis] = static_cast<uint16_t>(counts[axis]);
        table.push_back(std::move(e));
      }
    }
    if (table.empty())
      problems.push_back(
          "no runnable pose: none of the configured movements has any pose counts (teach at least one "
          "group first)");
    if (!problems.empty()) {
      source.push_station_log(
          fmt::format("'{}' refused: the run pose table has {} problems (counts out of range, or "
                      "not a single runnable pose;this table is never used to drive real hardware)",
                      label, problems.size()));
      return refuse(
          source, "station_run_poses_unusable",
          "The run pose table cannot be used for calibration: cells with out-of-range counts must be fixed to "
          "0..=4095,and when no pose is runnable, teach at least one group first (a value is never guessed "
          "for you here)",
          join(problems, "; "));
    }

    const std::set<std::string> skip(skip_poses.begin(), skip_poses.end());
    std::vector<RunPlanEntry> kept;
    std::set<std::string> matched;
    for (auto& e : table) {
      const std::string name = fmt::format("{}.{}", e.movement, e.pose);
      if (skip.count(name)) {
        skipped_names.push_back(name);
        matched.insert(name);
      } else {
        kept.push_back(e);
      }
    }
    std::vector<std::string> unmatched;
    for (const auto& name : skip_poses)
      if (!matched.count(name) && std::find(unmatched.begin(), unmatched.end(), name) == unmatched.end())
        unmatched.push_back(name);
    if (!unmatched.empty())
      source.push_station_log(
          fmt::format("these names were not found in the config and were ignored (the UI state may "
                      "be stale): {}",
                      join(unmatched, ", ")));
    if (!skipped_names.empty())
      source.push_station_log(fmt::format("'{}': skipping {} poses this time (unchecked in the UI): {}", label,
                                          skipped_names.size(), join(skipped_names, ", ")));
    if (kept.empty()) {
      source.push_station_log(fmt::format("'{}' refused: every pose was unchecked, calibration will not start", label));
      return refuse(source, "station_run_poses_all_skipped",
                    "Not a single pose is checked for this calibration: all were excluded from this run,so calibration "
                    "will not start (check at least one cell in the UI to run it)",
                    fmt::format("skipping {} poses this time: {}", skipped_names.size(), join(skipped_names, ", ")));
    }
    if (!auto_mode) {
      plan.entries = std::move(kept);
    } else {
      if (!skipped_names.empty()) {
        const std::string detail =
            fmt::format("automatic calibration cannot skip poses, but the list has: {}", join(skipped_names, ", "));
        source.push_station_log(fmt::format("'{}' refused: {}", label, detail));
        return refuse(source, "station_auto_poses_skipped",
                      "automatic calibration must run the full 3 distances x 5 points: no pose may be skipped", detail);
      }
      std::optional<std::string> message;
      if (config.movements.size() < 3) {
        message = fmt::format("automatic calibration needs 3 distances (the config only has {} movement groups)",
                              config.movements.size());
      } else {
        std::vector<std::string> missing;
        for (size_t gi = 0; gi < 3; ++gi) {
          for (const char* b : kBuiltinPoseNames) {
            const auto& g = config.movements[gi];
            auto found = std::find_if(kept.begin(), kept.end(),
                                      [&](const RunPlanEntry& e) { return e.movement == g.name && e.pose == b; });
            if (found == kept.end()) {
              missing.push_back(fmt::format("{}.{}", g.name, b));
            } else {
              plan.entries.push_back(*found);
            }
          }
        }
        if (!missing.empty())
          message = fmt::format(
              "automatic calibration needs all five built-in poses taught for every distance; still "
              "missing: {}",
              join(missing, ", "));
      }
      if (message) {
        source.push_station_log(fmt::format("'{}' refused: {}", label, *message));
        return refuse(source, "station_auto_poses_incomplete",
                      "automatic calibration requires 3 distances, each with all 5 built-in poses taught", *message);
      }
    }
    uint32_t index = 0;
    for (auto& e : plan.entries) e.index = ++index;
    plan.skipped_poses = skipped_names;
    plan.calibration = config.calibration;
    plan.settle = std::chrono::duration<double>(config.settle_s);
    plan.move_speed = config.move_speed;
    plan.timeout_s = config.timeout_s;
    plan.board_margin_px = config.board_margin_px;
    plan.zone_view = config.zone_view;
    plan.auto_mode = auto_mode;
    plan.auto_upload = auto_upload;
    plan.park_counts = arm.settings.park_counts;
  }

  // The claim: between the preparation and here another operation may have taken the arm.
  {
    auto held = source.lock_arm();
    ArmSession& arm = source.arm();
    if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(station_error_to_command_error(ok.error()));
    if (auto ok = ensure_arm_owner_not(*arm.owner, "start calibration", {}); !ok)
      return fail(station_error_to_command_error(ok.error()));
    std::lock_guard o(arm.owner->mutex);
    arm.owner->fields.run_holds_arm = true;
    arm.owner->fields.state = StationState::RUNNING;
    push_log_line(
        arm.owner->fields.arm_log,
        "Calibration started: the arm is owned by calibration (from the first move until it finishes parking)");
  }
  plan.origin = source.origin();
  plan.config_path = source.origin();
  const size_t planned = plan.entries.size();
  auto started = spawn_station_run_thread(source.run_context_handle(), plan, source.camera());
  if (!started) {
    // Undo the claim: a run that never started must not leave the station "Calibrating".
    {
      auto held = source.lock_arm();
      std::lock_guard o(source.owner().mutex);
      source.owner().fields.run_holds_arm = false;
      source.owner().fields.state = StationState::IDLE;
      push_log_line(source.owner().fields.arm_log, fmt::format("Calibration did not start: {}; the arm is handed back",
                                                               bridge_error_text(started.error())));
    }
    run.running.store(false);
    {
      std::lock_guard held(run.progress_mutex);
      run.progress.phase = 0;
    }
    source.push_station_log(fmt::format("'{}' failed: {}", label, bridge_error_text(started.error())));
    return fail(started.error());
  }
  source.push_station_log(fmt::format("'{}': calibration run started ({} poses).", label, planned));
  if (auto_upload)
    source.push_station_log(
        "Automatic upload is on: after this round succeeds and the arm is back in the safe pose, the "
        "calibration package is uploaded to the board and loaded");
  if (!plan.skipped_movements.empty())
    source.push_station_log(
        fmt::format("  these movements have no count taught at all and are skipped as a whole "
                    "(**not silent**): {}",
                    join(plan.skipped_movements, ", ")));
  return std::optional<json>(
      json{{"run", "started"},
           {"planned", planned},
           {"skipped_poses", skipped_names},
           {"skipped_movements", plan.skipped_movements},
           {"note",
            "The run has started on a background thread: progress is in the snapshot's progress/index/total/captured, "
            "stop with stop (returns to the safe pose, then hands ownership back)"}});
}

Result<JointMoveReport, StationError> move_for_run(RealStationSource& source, const std::string& label,
                                                   const Counts6& counts, uint16_t speed) {
  auto held = source.lock_arm();
  ArmSession& arm = source.arm();
  if (auto ok = enforce_manual_window_limit(arm); !ok) return fail(ok.error());
  if (speed == 0) return fail(StationError::invalid_speed());
  {
    std::lock_guard o(arm.owner->mutex);
    const auto owner = current_arm_owner(arm.owner->fields);
    // Re-checked under the arm lock before every move: once a stop has parked the arm and handed it
    // back, the run must not move it again.
    if (source.run_context().cancel.load() || !arm.owner->fields.run_holds_arm ||
        (owner && owner != ArmOwnerKind::run)) {
      const ArmOwnerKind shown = owner.value_or(ArmOwnerKind::run);
      return fail(StationError::busy("send the calibration pose",
                                     owner ? arm_owner_description(*owner)
                                           : std::string("the calibration run no longer holds the arm (it was stopped "
                                                         "and handed back)"),
                                     shown));
    }
  }
  return run_joint_move_job(arm, label, counts, arm.settings.park_mode, speed, arm.settings.park_time_ms);
}

}  // namespace orx::station::source