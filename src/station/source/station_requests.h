// The station commands as the domain takes them: one request record per command, its arguments
// already decoded and checked at the edge, and the reply records the domain answers with. No transport
// format reaches past this header; the command module turns replies into the front end's objects.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "station/arm/arm_types.h"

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

using StationRequest =
    std::variant<ReleaseTorqueRequest, LockTorqueRequest, SafePoseRequest, MoveJointRequest, ReadPoseRequest>;

// monostate: the command answered no value (null to the front end).
using StationReply = std::variant<std::monostate, JointMoveReport, PoseReading>;

inline StationCommandKind request_kind(const StationRequest& request) {
  return std::visit([](const auto& r) { return r.kind; }, request);
}

}  // namespace orx::station::source
