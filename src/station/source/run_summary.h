// The latest successful calibration run as the run history reports it. The run-history module makes
// the scanner; the station summary command and the accuracy probe's baseline read through it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "station/errors/result.h"
#include "station/source/station_runtime.h"

namespace orx::station::source {

struct StationRunSummary {
  std::string note;
  std::optional<std::string> baseline_mm;
  std::optional<std::string> finished_unix_s;
  std::optional<std::string> run_dir;
};

using StationRunScanner =
    std::function<Result<StationRunSummary, StationReason>(const std::optional<std::filesystem::path>& config_path)>;
// Without a scanner: an error saying that no run history is available.
Result<StationRunSummary, StationReason> scan_station_runs(const StationRunScanner& scanner,
                                                           const std::optional<std::filesystem::path>& config_path);

}  // namespace orx::station::source