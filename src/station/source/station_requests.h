// The station commands as the domain takes them: one request record per command, its arguments
// already decoded and checked at the edge, and the reply records the domain answers with. No transport
// format reaches past this header; the command module turns replies into the front end's objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "station/arm/arm_types.h"
#include "station/config/config_cell_edit.h"
#include "station/source/deploy_transport.h"

namespace orx::station::source {

enum class StationCommandKind {
  start = 0,
  continue_run,
  deploy,
  retry_device,
  restore_product_mode,
  use_device,
  stop,
  set_preview_visible,
  set_view_mode,
  set_axis,
  nudge_to,
  release_torque,
  lock_torque,
  clone_movement,
  safe,
  move_joint,
  read_pose,
  add_pose,
  delete_pose,
  set_move_speed,
};
inline constexpr size_t kStationCommandCount = 20;
const char* station_command_name(StationCommandKind kind);
// Exact, case-sensitive lookup among the 20 names in table order.
std::optional<StationCommandKind> station_command_by_name(std::string_view name);

// ---- runs and the upload ----
// start and continue take the same arguments; continue runs one more whole round in a new run folder.
struct RunStartArgs {
  std::vector<std::string> skip_poses;  // "movement.pose" names left out of this round
  bool auto_mode = false;               // the automatic 3 x 5 plan instead of the taught table
  bool teach = false;                   // with auto_mode: only walk to the first group's center
  bool auto_upload = false;             // upload the package once the round has succeeded
};
struct StartRequest : RunStartArgs {
  static constexpr StationCommandKind kind = StationCommandKind::start;
};
struct ContinueRequest : RunStartArgs {
  static constexpr StationCommandKind kind = StationCommandKind::continue_run;
};
// Texts already trimmed; an empty restore_backup uploads the last run's package.
struct UploadRequest {
  static constexpr StationCommandKind kind = StationCommandKind::deploy;
  std::string board_host;
  std::string restore_backup;
  bool dry_run = false;
};

// The teach step walked the arm to the first group's center.
struct TeachStepDone {
  std::string movement;
  Counts6 counts{};
  JointMoveReport report;
};
struct RunStarted {
  uint64_t planned = 0;
  std::vector<std::string> skipped_poses, skipped_movements;
};
// A dry run's plan: what the upload would run on the board, and the upload state as it stands.
struct UploadPlanned {
  DeployState state;
  std::string board_host;
  std::vector<std::string> commands;
  std::string note;
};
struct UploadStarted {
  std::string line;
};

// ---- arm moves ----
struct ReleaseTorqueRequest {
  static constexpr StationCommandKind kind = StationCommandKind::release_torque;
};
struct LockTorqueRequest {
  static constexpr StationCommandKind kind = StationCommandKind::lock_torque;
};
struct SafePoseRequest {
  static constexpr StationCommandKind kind = StationCommandKind::safe;
};
struct MoveJointRequest {
  static constexpr StationCommandKind kind = StationCommandKind::move_joint;
  Counts6 counts{};
  std::optional<MoveMode> mode;   // the configuration's park mode when absent
  std::optional<uint16_t> speed;  // 1..=3400; the configuration's move speed when absent
};
struct ReadPoseRequest {
  static constexpr StationCommandKind kind = StationCommandKind::read_pose;
};

// What read_pose answers: the cached joint counts and their one-line rendering.
struct PoseReading {
  Counts6 joints{};
  std::string readout;
};

// ---- pose-table and speed edits ----
struct SetAxisRequest {
  static constexpr StationCommandKind kind = StationCommandKind::set_axis;
  std::string movement, pose;
  int axis = 0;  // 0..5
  std::string text;
};
// With `walk`, a walk to the row as it stands (no cell written): axis and text are then unused.
struct NudgeToRequest {
  static constexpr StationCommandKind kind = StationCommandKind::nudge_to;
  std::string movement, pose;
  bool walk = false;
  int axis = 0;
  std::string text;
};
struct CloneMovementRequest {
  static constexpr StationCommandKind kind = StationCommandKind::clone_movement;
  std::string source;
  std::string name;  // empty: the next free name
};
struct AddPoseRequest {
  static constexpr StationCommandKind kind = StationCommandKind::add_pose;
  std::string movement, pose;
  std::string from;  // the pose of the same group whose counts are copied
};
struct DeletePoseRequest {
  static constexpr StationCommandKind kind = StationCommandKind::delete_pose;
  std::string movement, pose;
};
struct SetMoveSpeedRequest {
  static constexpr StationCommandKind kind = StationCommandKind::set_move_speed;
  int64_t speed = 0;  // as asked; clamped to 1..=3400
};

enum class WalkRequested { moving, queued, replaced, unchanged, refused };
struct WalkOutcome {
  std::string label;
  WalkRequested requested = WalkRequested::refused;
  std::string reason;
};
// nudge_to: the cell edit (none for a walk-only request) and the walk it asked for.
struct NudgeReply {
  std::optional<CellEditOutcome> edit;
  WalkOutcome walk;
};
struct MovementCloned {
  std::string movement, source;
  std::vector<std::string> poses;
  bool reloaded = false;
};
struct PoseAdded {
  std::string movement, pose, from;
  Counts6 counts{};
  bool reloaded = false;
};
struct PoseDeleted {
  std::string movement, pose;
  bool reloaded = false;
};
struct MoveSpeedSet {
  std::optional<uint16_t> before;  // the file's move speed before the write
  uint16_t speed = 0;
  uint16_t park_time_ms = 0;
  bool changed = false;
  bool clamped = false;
  bool reloaded = false;
};

// ---- device, stop and view switches ----
struct RetryDeviceRequest {
  static constexpr StationCommandKind kind = StationCommandKind::retry_device;
};
struct RestoreProductModeRequest {
  static constexpr StationCommandKind kind = StationCommandKind::restore_product_mode;
};
struct UseDeviceRequest {
  static constexpr StationCommandKind kind = StationCommandKind::use_device;
};
struct StopRequest {
  static constexpr StationCommandKind kind = StationCommandKind::stop;
};
struct SetPreviewVisibleRequest {
  static constexpr StationCommandKind kind = StationCommandKind::set_preview_visible;
  std::optional<bool> visible;  // on when absent
};
enum class PictureMode { stereo = 0, depth = 1 };
struct SetViewModeRequest {
  static constexpr StationCommandKind kind = StationCommandKind::set_view_mode;
  PictureMode mode = PictureMode::stereo;
};

// What stop answers: when nothing ran, only `stopped` false and the note.
struct StopReply {
  struct Verdict {
    bool ok = false;
    std::string line;
  };
  bool stopped = false;
  bool parked_by_stop = false;
  uint64_t captured = 0;
  std::string run_dir;
  bool cancelled = false;
  std::string note;
  std::optional<Verdict> result;
  // The arm confirmed the safe pose after the park (the stop's or the run's own).
  bool park_confirmed = false;
};

// A recovery command's answer where the arm's position cache could not confirm the safe pose: says so.
struct ParkNote {
  std::string note;
};

using StationRequest =
    std::variant<StartRequest, ContinueRequest, UploadRequest, ReleaseTorqueRequest, LockTorqueRequest, SafePoseRequest,
                 MoveJointRequest, ReadPoseRequest, SetAxisRequest, NudgeToRequest, CloneMovementRequest,
                 AddPoseRequest, DeletePoseRequest, SetMoveSpeedRequest, RetryDeviceRequest, RestoreProductModeRequest,
                 UseDeviceRequest, StopRequest, SetPreviewVisibleRequest, SetViewModeRequest>;

// monostate: the command answered no value (null to the front end).
using StationReply = std::variant<std::monostate, JointMoveReport, PoseReading, CellEditOutcome, NudgeReply,
                                  MovementCloned, PoseAdded, PoseDeleted, MoveSpeedSet, StopReply, TeachStepDone,
                                  RunStarted, UploadPlanned, UploadStarted, ParkNote>;

inline StationCommandKind request_kind(const StationRequest& request) {
  return std::visit([](const auto& r) { return r.kind; }, request);
}

}  // namespace orx::station::source
