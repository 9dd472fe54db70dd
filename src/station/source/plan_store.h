// The station's plan store: the pose plan the snapshot shows and the reload of the configuration after
// a write-back to its file, with the one write-back that also patches the plan at once (the cell edit).
// The configuration itself is held in the arm session, where the walk and the run read it under the arm
// hold; the store reads and replaces it through that hold.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "station/config/config.h"
#include "station/config/config_cell_edit.h"
#include "station/config/pose_plan.h"
#include "station/errors/result.h"
#include "station/errors/station_command_error.h"
#include "station/source/arm_session.h"
#include "station/source/station_log.h"

namespace orx::station::source {

// The published pose plan and the joint ranges the snapshot shows with it.
struct PlanSlot {
  PosePlan plan;
  std::map<std::string, std::pair<int32_t, int32_t>> joint_ranges;
};

class PlanStore {
 public:
  // `log` takes the reload failures; it outlives the store.
  PlanStore(const StationConfig& config, StationLog& log);

  // A copy of the published plan; any thread.
  PlanSlot read() const;
  // A new plan built from `config`.
  void publish(const StationConfig& config);
  // Re-reads the file into the held configuration (not while a run holds the arm); true when it was
  // replaced. The plan is left as it was.
  bool reload_after_writeback(const ArmHold& arm);
  // The same reload, its failure answered instead of logged (a run must not start on a configuration
  // that no longer loads from its file).
  Result<bool, ConfigError> reload_from_file(const ArmHold& arm);
  // The reload, and on success a new plan; takes the arm session hold itself.
  bool reload_and_rebuild(ArmSession& session);
  // The cell edit: file write-back, reload and plan update under one arm session hold. The edited row
  // takes its new count even when a run keeps the configuration from reloading.
  Result<CellEditOutcome, StationCommandError> edit_cell(ArmSession& session, const std::string& group,
                                                         const std::string& pose, int axis_index,
                                                         const std::string& input);

 private:
  StationLog& log_;
  mutable std::shared_mutex mutex_;
  PlanSlot plan_;
};

}  // namespace orx::station::source
