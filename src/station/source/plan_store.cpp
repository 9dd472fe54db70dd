// The plan store; see plan_store.h.
#include "station/source/plan_store.h"

#include <fmt/format.h>

#include <mutex>

namespace orx::station::source {
namespace {

// Keys the six joint limits as "j1" to "j6" with their low and high counts; axis 0 gives "j1".
std::map<std::string, std::pair<int32_t, int32_t>> joint_ranges_of(const StationConfig& config) {
  std::map<std::string, std::pair<int32_t, int32_t>> out;
  for (int axis = 0; axis < 6; ++axis)
    out[fmt::format("j{}", axis + 1)] = {config.joint_limits[axis].low, config.joint_limits[axis].high};
  return out;
}

PlanSlot plan_of(const StationConfig& config) {
  return PlanSlot{build_pose_plan(config), joint_ranges_of(config)};
}

}  // namespace

// The first plan is built from the configuration the store is given, before any reader can see it.
PlanStore::PlanStore(const StationConfig& config, StationLog& log) : log_(log), plan_(plan_of(config)) {}

PlanSlot PlanStore::read() const {
  // A shared lock lets readers run together; the returned copy leaves the caller holding no lock.
  std::shared_lock held(mutex_);
  return plan_;
}

void PlanStore::publish(const StationConfig& config) {
  // Built before taking the lock, so the exclusive lock covers only the move.
  PlanSlot next = plan_of(config);
  std::unique_lock held(mutex_);
  plan_ = std::move(next);
}

// A run holding the arm yields false without a log line, since reload_from_file reports that as a
// plain false rather than an error.
bool PlanStore::reload_after_writeback(const ArmHold& arm) {
  auto reloaded = reload_from_file(arm);
  if (!reloaded) {
    log_.push(
        fmt::format("reloading the config after the write-back failed: {}; the snapshot still shows the "
                    "config read last time",
                    describe_config_error(reloaded.error())));
    return false;
  }
  return *reloaded;
}

Result<bool, ConfigError> PlanStore::reload_from_file(const ArmHold& arm) {
  // While a run owns the arm its configuration must not change underneath it, so nothing is
  // re-read.
  if (arm.owner().current_owner() == ArmOwnerKind::run) return false;
  auto path = writeback_target(arm->config);
  Result<StationConfig, ConfigError> fresh =
      path ? validate_station_config(*path) : Result<StationConfig, ConfigError>(fail(path.error()));
  if (!fresh) return fail(fresh.error());
  // The file's port is ignored: the held session's port carries over into the new configuration.
  fresh->port = arm->config.port;
  arm->config = std::move(*fresh);
  arm->settings = arm_settings_from(arm->config);
  // The walk thread and the manual window read their settings from here, so the next walk and the next
  // window follow the file as it is now (a window already open keeps its deadline).
  if (arm->walk_settings) arm->walk_settings->store(walk_settings_from(arm->config));
  // The owner's manual limit follows the reloaded settings too.
  arm.owner().set_manual_limit(arm->settings.manual_limit);
  arm.owner().log(fmt::format("re-read the config: {}", path->string()));
  return true;
}

bool PlanStore::reload_and_rebuild(ArmSession& session) {
  auto arm = session.hold();
  if (!reload_after_writeback(arm)) return false;
  publish(arm->config);
  return true;
}

Result<CellEditOutcome, StationCommandError> PlanStore::edit_cell(ArmSession& session, const std::string& group,
                                                                  const std::string& pose, int axis_index,
                                                                  const std::string& input) {
  // One hold covers the write-back, the reload and the plan update, so no walk or run sees the
  // file and the held configuration out of step.
  auto arm = session.hold();
  if (arm->closed) return fail(station_error_to_command_error(closed_source_error("write a pose cell")));
  auto out = edit_pose_cell_in_file(arm->config, arm.owner(), group, pose, axis_index, input);
  if (!out) return fail(config_error_to_command_error(out.error()));
  out->reloaded = reload_after_writeback(arm);
  PlanSlot rebuilt;
  // The new plan is built outside the store's lock and only after a reload succeeded.
  if (out->reloaded) rebuilt = plan_of(arm->config);
  {
    std::unique_lock held(mutex_);
    // The edited row takes the new count at once, even when a run keeps the configuration from reloading.
    if (out->changed) patch_pose_plan_cell(plan_.plan, group, pose, axis_index, out->new_count);
    if (out->reloaded) plan_ = std::move(rebuilt);
  }
  return std::move(*out);
}

}  // namespace orx::station::source
