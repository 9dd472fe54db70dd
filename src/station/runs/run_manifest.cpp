// Rendering and atomic writing of run_manifest.json.
#include "station/runs/run_manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file_publish.h"
#include "station/runs/run_folder.h"

namespace orx::station::runs {

namespace {

// This note is written into every manifest under "note", after the pose list and before any arm
// keys, so that every reader of the file sees the limits of what its pose records prove.
constexpr const char* kManifestNote =
    "joint motion is open loop: this records only what command was sent, how long we waited, and what was "
    "captured. The joint moves go straight to the servos, past the arm controller's position cache, so that "
    "cache is no proof of where this motion landed (a pose whose arrival was not confirmed says why in "
    "arrival_unconfirmed); chessboard detection is also only a necessary condition.";

}  // namespace

RunPoseRecord RunPoseRecord::failed(uint64_t index, std::string movement, std::string pose,
                                    std::vector<int16_t> requested, std::string reason) {
  // Members not set below keep their defaults. Applied, clamped, unreachable and both image names
  // stay empty, estimated_move_ms stays 0 and arrival_unconfirmed stays unset, so the manifest
  // shows that nothing moved or was kept.
  RunPoseRecord r;
  r.index = index;
  // The label is built before movement and pose are moved into the record; if these lines were
  // swapped, pose_label would receive moved-from strings.
  r.label = pose_label(movement, pose);
  r.movement = std::move(movement);
  r.pose = std::move(pose);
  r.requested = std::move(requested);
  r.status = "failed";
  r.reason = std::move(reason);
  return r;
}

std::string compute_failed_line(const std::string& error_text) {
  return fmt::format("calibration computation failed: {}", error_text);
}

std::string succeeded_line(const std::string& package_summary, const std::string& package_dir) {
  return fmt::format("Calibration complete: {}; package written to {}", package_summary, package_dir);
}

std::string quality_gate_failed_line(const std::string& package_summary) {
  return fmt::format("calibration did not pass the quality gate: {}", package_summary);
}

Result<std::string, std::string> render_run_manifest(const std::filesystem::path& run_dir, const RunManifestPlan& plan,
                                                     const std::vector<RunPoseRecord>& poses, const std::string& status,
                                                     const std::string& line, uint64_t finished_unix_s,
                                                     const std::optional<ArmEnding>& arm) {
  using Json = nlohmann::ordered_json;
  // Captured is counted from the records rather than taken from the plan. For example, a run with
  // 5 planned entries that stopped after 3 records, 2 of them "captured", writes planned 5 and
  // captured 2.
  uint64_t captured = 0;
  for (const auto& p : poses)
    if (p.status == "captured") ++captured;
  // The try covers both building and dumping, so any exception from the JSON library becomes the
  // returned failure text instead of escaping the function.
  try {
    // An ordered_json object keeps keys in insertion order, so the file lists them as they are
    // assigned here (kind first, note and any arm keys last), not alphabetically.
    Json j;
    j["kind"] = "station_calibration_run";
    j["status"] = status;
    j["line"] = line;
    j["run_dir"] = path_file_name_text(run_dir);
    j["finished_unix_s"] = finished_unix_s;
    j["planned"] = plan.planned;
    j["captured"] = captured;
    j["skipped_movements"] = plan.skipped_movements;
    j["skipped_poses"] = plan.skipped_poses;
    j["park_counts"] = plan.park_counts;
    j["move_speed"] = plan.move_speed;
    j["calibration_pattern"] = plan.calibration.pattern;
    j["spacing_mm"] = plan.calibration.spacing_mm;
    j["min_pairs"] = plan.calibration.min_pairs;
    j["min_pitch_px"] = plan.calibration.min_pitch_px;
    j["expect_baseline_mm"] = plan.calibration.expect_baseline_mm;
    j["baseline_tolerance_mm"] = plan.calibration.baseline_tolerance_mm;
    // A missing config path is written as JSON null, so the key is present in every manifest.
    j["config_path"] = plan.config_path ? Json(*plan.config_path) : Json(nullptr);
    Json list = Json::array();
    for (const auto& p : poses) {
      Json o;
      o["index"] = p.index;
      o["label"] = p.label;
      o["movement"] = p.movement;
      o["pose"] = p.pose;
      o["requested"] = p.requested;
      o["applied"] = p.applied;
      o["clamped"] = p.clamped;
      o["unreachable"] = p.unreachable;
      o["estimated_move_ms"] = p.estimated_move_ms;
      // Of the pose keys, only arrival_unconfirmed is left out when it has no value; every other
      // key appears in each pose object, empty or zero when unused.
      if (p.arrival_unconfirmed) o["arrival_unconfirmed"] = *p.arrival_unconfirmed;
      o["status"] = p.status;
      o["reason"] = p.reason;
      o["left"] = p.left;
      o["right"] = p.right;
      list.push_back(std::move(o));
    }
    j["poses"] = std::move(list);
    j["note"] = kManifestNote;
    if (arm) {
      j["arm"] = arm_return_word(arm->arm);
      j["arm_reason"] = arm->reason;
    }
    // Folder and file names are bytes, not always UTF-8: such bytes become U+FFFD rather than costing
    // the run its manifest.
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to serialize the run manifest: {}", e.what()));
  }
}

// The switch has no default, so compilers can warn when an enumerator is added. The not_returned
// case breaks out to the shared return, which also catches any value outside the three
// enumerators.
const char* arm_return_word(ArmReturn arm) {
  switch (arm) {
    case ArmReturn::parked:
      return "parked";
    case ArmReturn::not_confirmed:
      return "not_confirmed";
    case ArmReturn::not_returned:
      break;
  }
  return "not_returned";
}

Status<std::string> write_run_manifest(const std::filesystem::path& run_dir, const RunManifestPlan& plan,
                                       const std::vector<RunPoseRecord>& poses, const std::string& status,
                                       const std::string& line, const std::optional<ArmEnding>& arm) {
  // The time is read here, so finished_unix_s records when the manifest was rendered for writing.
  auto bytes = render_run_manifest(run_dir, plan, poses, status, line, unix_seconds_now(), arm);
  // A serialization failure returns before anything touches the disk.
  if (!bytes) return fail(bytes.error());
  const std::filesystem::path target = run_dir / kRunManifestName;
  // The manifest is written with mode 0644. On failure, the error's numeric code is turned into
  // readable text through std::system_category.
  if (auto written = base::replace_file(target, *bytes, 0644); !written)
    return fail(fmt::format("failed to write the run manifest {}: {}", target.string(),
                            std::system_category().message(written.error().code)));
  return Done{};
}

// For example, ("Stopped by the operator", "disk full") gives "Stopped by the operator (writing
// the run manifest failed: disk full)".
std::string manifest_failure_line(const std::string& line, const std::string& error) {
  return fmt::format("{} (writing the run manifest failed: {})", line, error);
}

void note_manifest_write_failure(const ProgressEditor& progress, const std::string& line, const std::string& error) {
  // The lambda replaces only the message field; every other progress field keeps its current
  // value.
  progress([&](RunProgressFields& f) { f.message = manifest_failure_line(line, error); });
}

// Without a failure, the line says the manifest is kept. With one, it drops that claim and appends
// the error text, so the line never points to a manifest that was not written.
std::string stopped_result_line(const std::optional<std::string>& manifest_failure) {
  if (!manifest_failure)
    return "Stopped by the operator: the result of this run is void (the captured images and manifest are kept for "
           "manual inspection)";
  return fmt::format(
      "Stopped by the operator: the result of this run is void (the captured images are kept for manual inspection; "
      "writing the run manifest failed: {})",
      *manifest_failure);
}

}  // namespace orx::station::runs
