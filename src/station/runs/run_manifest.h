// The run manifest run_manifest.json: the run's parameters and what happened at every pose it
// reached, written once when the run ends, whichever way it ends once its folder exists. Written through a temporary file and a rename, so a reader never sees half a manifest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/config/config.h"
#include "station/errors/result.h"
#include "station/runs/run_progress_edit.h"

namespace orx::station::runs {

inline constexpr const char* kRunManifestName = "run_manifest.json";

// The run statuses, one per ending.
inline constexpr const char* kStatusCancelled = "cancelled";
// Every other ending after the folder was made (a move not sent, the station gone, the computation not
// entered, an automatic search that gave up, an unexpected error): the line says what happened.
inline constexpr const char* kStatusFailed = "failed";
inline constexpr const char* kStatusInsufficientPairs = "insufficient_pairs";
inline constexpr const char* kStatusComputeFailed = "compute_failed";
inline constexpr const char* kStatusSucceeded = "succeeded";
inline constexpr const char* kStatusQualityGateFailed = "quality_gate_failed";

// What happened at one pose the run reached.
struct RunPoseRecord {
  uint64_t index = 0;  // the plan entry's 1-based number
  std::string label, movement, pose;
  std::vector<int16_t> requested;
  std::vector<int16_t> applied;       // empty when no move was made
  std::vector<uint64_t> clamped;      // joints 1..6 the limits changed
  std::vector<uint64_t> unreachable;  // joints the synchronised move cannot reach exactly
  uint64_t estimated_move_ms = 0;
  std::optional<std::string> arrival_unconfirmed;  // why the arm did not confirm the pose's move, if it did not
  std::string status;                              // "captured" or "failed"
  std::string reason;                              // empty for a captured pose
  std::string left, right;                         // image file names, empty when none was kept

  // A pose that failed: its requested counts and the reason; nothing moved or kept.
  static RunPoseRecord failed(uint64_t index, std::string movement, std::string pose, std::vector<int16_t> requested,
                              std::string reason);
};

// The members of the run plan that the manifest (and the computation stage) read.
struct RunManifestPlan {
  uint64_t planned = 0;  // number of plan entries
  std::vector<std::string> skipped_movements, skipped_poses;
  std::array<int16_t, 6> park_counts{};
  uint16_t move_speed = 0;
  CalibrationConfig calibration;  // pattern, spacing, min_pairs, min_pitch, expected baseline, tolerance
  std::optional<std::string> config_path;
};

// Where a stopped run left the arm: back in the safe pose and confirmed there, sent there without the
// arm confirming it, or not returned at all. A stopped run's manifest says it ("arm", "arm_reason"), so
// that "cancelled" is never read as an arm put away.
enum class ArmReturn { parked, not_confirmed, not_returned };
struct ArmEnding {
  ArmReturn arm = ArmReturn::not_returned;
  std::string reason;  // why it is not parked; empty when it is
};
// "parked", "not_confirmed", "not_returned": the manifest's words.
const char* arm_return_word(ArmReturn arm);

// The lines that go with the statuses.
inline constexpr const char* kCancelledLine = "Stopped by the operator";
std::string compute_failed_line(const std::string& error_text);
std::string succeeded_line(const std::string& package_summary, const std::string& package_dir);
std::string quality_gate_failed_line(const std::string& package_summary);

// The manifest bytes (pretty JSON, two-space indent, ending in one line feed), or
// "failed to serialize the run manifest: {}".
// `arm`: where a stopped run left the arm, after every other key; none for the other endings.
Result<std::string, std::string> render_run_manifest(const std::filesystem::path& run_dir, const RunManifestPlan& plan,
                                                     const std::vector<RunPoseRecord>& poses, const std::string& status,
                                                     const std::string& line, uint64_t finished_unix_s,
                                                     const std::optional<ArmEnding>& arm = std::nullopt);

// Renders with the current time and replaces run_manifest.json in the run folder atomically. Failure
// texts: the serialization text above, or "failed to write the run manifest {}: {}" (manifest path,
// system error); nothing is left behind on failure.
Status<std::string> write_run_manifest(const std::filesystem::path& run_dir, const RunManifestPlan& plan,
                                       const std::vector<RunPoseRecord>& poses, const std::string& status,
                                       const std::string& line, const std::optional<ArmEnding>& arm = std::nullopt);

// A run's line when its manifest could not be written: "{line} (writing the run manifest failed: {error})".
// Every line that is published says so, so that nobody looks for a manifest that is not there.
std::string manifest_failure_line(const std::string& line, const std::string& error);

// Makes the progress message the line above.
void note_manifest_write_failure(const ProgressEditor& progress, const std::string& line, const std::string& error);

// The line of a run stopped by the operator, as its result says it: the images and the manifest are kept,
// or, when `manifest_failure` says the manifest could not be written, the images only.
std::string stopped_result_line(const std::optional<std::string>& manifest_failure = std::nullopt);

}  // namespace orx::station::runs