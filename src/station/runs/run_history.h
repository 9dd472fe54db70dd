// The station's run history: the newest run under the output root whose manifest says it succeeded,
// and the stereo baseline of its quality report. Read-only and uncached: every call lists the folders
// and reads the manifests again. The accuracy probe takes its baseline from here and the command
// station_calibration_summary reports it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "station/config/config_location.h"
#include "station/errors/result.h"

namespace orx::station::runs {

struct RunHistorySummary {
  std::string note;                            // where the answer came from
  std::optional<std::string> baseline_mm;      // three decimals, when the quality report gave one
  std::optional<std::string> finished_unix_s;  // when the manifest holds a non-negative integer
  std::optional<std::string> run_dir;          // full path of the chosen run folder
};

// Scans the run folders directly under `output_root`, newest first (start order of the run-folder
// names, see run_folder_name_less). Fails only when the root cannot be listed (code "station_config").
Result<RunHistorySummary, LocationFailure> scan_run_folders(const std::filesystem::path& output_root);

// Finds the configuration when no path is given (its error passes through), derives the output root
// and scans it.
Result<RunHistorySummary, LocationFailure> scan_station_runs(const std::optional<std::filesystem::path>& config_path);

// What the accuracy probe takes from the history: the baseline text and the run folder ("" when
// absent), or nothing when the scan failed or the newest successful run has no baseline. The probe
// itself decides whether the number is usable (greater than 0). Install it as the probe's station
// baseline hook.
struct ProbeBaseline {
  std::string baseline_text;
  std::string run_folder;
};
std::optional<ProbeBaseline> baseline_for_probe(const std::optional<std::filesystem::path>& config_path);

}  // namespace orx::station::runs