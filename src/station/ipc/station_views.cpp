// The front end's objects of the station's records; see station_views.h.
#include "station/ipc/station_views.h"

#include <fmt/format.h>

#include <cmath>

#include "station/source/station_source.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;
using source::StationCapability;
using source::StationSnapshot;

// JSON has no number for NaN or infinity, so a non-finite value is sent as an explicit null rather
// than left to the serializer.
json finite_or_null(double v) {
  return std::isfinite(v) ? json(v) : json(nullptr);
}

// A pane with no reason gives "reason": null, so the key is always present for the front end.
json pane_json(const live_camera::PaneStatus& p) {
  return {{"available", p.available}, {"reason", p.reason ? json(*p.reason) : json(nullptr)}};
}

// Lists, as "movement.pose", every built-in pose name that no row of a movement carries. For
// example, rows a.x, b.y and a.z make the groups a:[x, z] and b:[y]; a built-in name absent from
// a's list then yields "a.<name>". The result follows the groups' order, then the order of
// kBuiltinPoseNames.
json missing_poses(const std::vector<PoseTableRow>& rows) {
  // Groups in the order their movement first occurs; a later row of the same movement joins its group.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& row : rows) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == row.movement; });
    if (it == groups.end()) {
      groups.emplace_back(row.movement, std::vector<std::string>{});
      // emplace_back may reallocate, so the iterator from find_if is no longer valid; it is
      // pointed again at the new last group.
      it = groups.end() - 1;
    }
    // A row without a pose still joins its movement's group, recorded as an empty string.
    it->second.push_back(row.pose ? *row.pose : std::string());
  }
  json missing = json::array();
  for (const auto& [movement, poses] : groups) {
    for (const char* builtin : kBuiltinPoseNames) {
      if (std::find(poses.begin(), poses.end(), builtin) == poses.end())
        missing.push_back(fmt::format("{}.{}", movement, builtin));
    }
  }
  return missing;
}

}  // namespace

// Gives each state its code for schemas and its label for the operator; the return after the
// switch covers a value outside the listed enumerators.
StationStateWords station_state_words(StationState state) {
  switch (state) {
    case StationState::IDLE:
      return {"IDLE", "Idle"};
    case StationState::RUNNING:
      return {"RUNNING", "Calibrating"};
    case StationState::COMPUTING:
      return {"COMPUTING", "Computing"};
    case StationState::TEACHING:
      return {"TEACHING", "Teaching"};
    case StationState::MANUAL:
      return {"MANUAL", "Manual teaching"};
    case StationState::ERROR:
      return {"ERROR", "Error"};
  }
  // Any value outside the enumerators is shown as an error rather than left undefined.
  return {"ERROR", "Error"};
}

// Maps the snapshot's primary action to its front-end word; next_unit is shown as "continue". An
// unlisted value falls back to "wait".
const char* primary_action_word(source::PrimaryAction action) {
  switch (action) {
    case source::PrimaryAction::start:
      return "start";
    case source::PrimaryAction::next_unit:
      return "continue";
    case source::PrimaryAction::wait:
      return "wait";
  }
  return "wait";
}

// An unlisted picture mode falls back to "stereo".
const char* picture_mode_word(source::PictureMode mode) {
  switch (mode) {
    case source::PictureMode::stereo:
      return "stereo";
    case source::PictureMode::depth:
      return "depth";
  }
  return "stereo";
}

// An unlisted deploy state falls back to "failed".
const char* deploy_state_word(source::DeployState state) {
  switch (state) {
    case source::DeployState::idle:
      return "idle";
    case source::DeployState::deploying:
      return "deploying";
    case source::DeployState::done:
      return "done";
    case source::DeployState::failed:
      return "failed";
  }
  return "failed";
}

// When the capability is absent, the evidence text replaces the source's readout.
std::string shown_readout(const StationSnapshot& s, bool capability_available, const std::string& capability_evidence) {
  return capability_available ? s.readout : fmt::format("(Arm readout unavailable: {})", capability_evidence);
}

// Each record field is copied under a fixed key, and each enum goes through its word function.
// Optional fields (readiness, seconds left, pane reasons) become null when empty.
json snapshot_record_json(const StationSnapshot& s, bool capability_available, const std::string& capability_evidence) {
  json out;
  const StationStateWords state = station_state_words(s.state);
  out["state"] = state.code;
  out["state_label"] = state.label;
  out["primary"] = {
      {"action", primary_action_word(s.primary_action)}, {"label", s.primary_label}, {"enabled", s.primary_enabled}};
  out["progress"] = s.progress;
  out["message"] = s.message;
  out["index"] = s.index;
  out["total"] = s.total;
  out["label"] = s.label;
  out["movement"] = s.movement;
  out["pose"] = s.pose;
  out["captured"] = s.captured;
  out["result"] = {{"ok", s.result_ok}, {"line", s.result_line}, {"run_dir", s.result_run_dir}};
  out["deploy"] = {{"state", deploy_state_word(s.deploy_state)}, {"line", s.deploy_line}};
  out["speed"] = {{"move_speed", s.move_speed},
                  {"park_speed", s.park_speed},
                  {"park_time_ms", s.park_time_ms},
                  {"exact_speed", s.exact_speed}};
  out["device"] = {{"line", s.device_line},
                   {"readiness", s.device_readiness ? json(*s.device_readiness) : json(nullptr)}};
  out["readout"] = shown_readout(s, capability_available, capability_evidence);
  out["log"] = s.log;
  out["panes"] = {
      {"left", pane_json(s.pane_left)}, {"right", pane_json(s.pane_right)}, {"depth", pane_json(s.pane_depth)}};
  out["view"] = {{"mode", picture_mode_word(s.view_mode)}, {"pair", s.view_pair}, {"depth", s.view_depth}};
  out["manual"] = {{"released", s.manual_released},
                   {"seconds_left", s.manual_seconds_left ? json(*s.manual_seconds_left) : json(nullptr)},
                   {"pending", s.manual_pending}};

  // The pose table's column, joint and label lists are fixed at six joints, whatever the rows
  // hold.
  json poses;
  poses["columns"] = {"Pose", "j1", "j2", "j3", "j4", "j5", "j6"};
  poses["joints"] = {"j1", "j2", "j3", "j4", "j5", "j6"};
  poses["labels"] = {"Joint 1", "Joint 2", "Joint 3", "Joint 4", "Joint 5", "Joint 6"};
  json rows = json::array();
  for (const auto& row : s.pose_rows) {
    // A row without a pose gets an empty pose, so its label ends in a bare "movement.".
    const std::string pose = row.pose ? *row.pose : std::string();
    json cells = json::array();
    // Joint cells are sent as decimal strings, not as numbers.
    for (int16_t c : row.cells) cells.push_back(std::to_string(c));
    rows.push_back({{"label", fmt::format("{}.{}", row.movement, pose)},
                    {"movement", row.movement},
                    {"pose", pose},
                    {"cells", cells},
                    {"status", row.status},
                    {"running", row.running}});
  }
  poses["rows"] = rows;
  json ranges = json::object();
  // Without ranges from the source, each of j1 to j6 gets the default 0 to 4095; with ranges, only
  // the joints the source names appear.
  if (s.joint_ranges) {
    for (const auto& [joint, range] : *s.joint_ranges) ranges[joint] = {range.first, range.second};
  } else {
    for (int axis = 1; axis <= 6; ++axis) ranges[fmt::format("j{}", axis)] = {0, 4095};
  }
  poses["ranges"] = ranges;
  poses["missing"] = missing_poses(s.pose_rows);
  out["poses"] = poses;
  return out;
}

// The snapshot and capability are read before the try, so an exception from either is not turned
// into a failed result here. Only building and serializing the object are guarded.
Result<json, StationCommandError> station_snapshot_json(source::StationSource& source) {
  StationSnapshot record = source.snapshot();
  StationCapability capability = source.capability();
  try {
    json out = snapshot_record_json(record, capability.available, capability.evidence);
    // nlohmann::json throws type_error on invalid UTF-8 only when dumping. Re-parsing the replaced
    // text gives an object whose later strict dumps succeed.
    try {
      (void)out.dump();  // text that is not UTF-8 only shows up when written out
    } catch (const json::type_error&) {
      // A folder or file name in the record that is not UTF-8 (the run folder under a configuration
      // folder named in another encoding, a log line quoting it): its bytes become U+FFFD, as the
      // run manifest writes them, instead of costing every later snapshot.
      out = json::parse(out.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return out;
  } catch (const std::exception& e) {
    return fail(StationCommandError::internal(fmt::format("Snapshot serialization failed: {}", e.what())));
  }
}

// "reason" is always written, as null when the status has none.
json station_status_json(const source::StationStatus& status) {
  json out;
  out["source"] = status.kind;
  out["capability"] = {{"available", status.capability.available},
                       {"simulated", status.capability.simulated},
                       {"evidence", status.capability.evidence}};
  if (status.reason) {
    out["reason"] = {{"code", status.reason->code}, {"message", status.reason->message}};
  } else {
    out["reason"] = nullptr;
  }
  return out;
}

// A failed switch carries the StationReason's code and message under the same keys as the other
// station results.
json station_switch_json(const Result<source::StationStatus, source::StationReason>& result) {
  if (result) return json{{"ok", true}, {"result", station_status_json(*result)}};
  return json{{"ok", false}, {"code", result.error().code}, {"error", result.error().message}};
}

json chessboard_found_json(const source::ChessboardFound& found) {
  json corners = json::array();
  // Each corner becomes a two-element [x, y] array. The centre is likewise an [x, y] pair in which
  // either coordinate may be null.
  for (const auto& [x, y] : found.corners) corners.push_back({x, y});
  return json{{"ok", true},
              {"pattern", {{"cols", found.pattern.cols}, {"rows", found.pattern.rows}}},
              {"image", {{"width", found.width}, {"height", found.height}}},
              {"corners", corners},
              {"center", {finite_or_null(found.center_x), finite_or_null(found.center_y)}},
              {"margin_px", finite_or_null(found.margin_px)}};
}

json chessboard_failure_json(const source::ChessboardFailure& failure) {
  return {{"ok", false}, {"code", failure.code}, {"error", failure.error}};
}

}  // namespace orx::station::ipc
