// What the accuracy probe knows of the station: a managed state the station's setup step puts in the
// app context. The probe reads it there instead of reaching into the station; without it the probe
// runs with no station baseline and writes its results under out/ where the program stands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orx::accuracy {

// The baseline of the last good station calibration run: its text and the run folder.
struct StationBaseline {
  std::string baseline_text;
  std::string run_folder;
};
using StationBaselineLookup =
    std::function<std::optional<StationBaseline>(const std::optional<std::filesystem::path>& station_config)>;

struct StationInfo {
  // The configuration the station runs with now; none on the stub station.
  std::function<std::optional<std::filesystem::path>()> config_path;
  // The station's output root for a configuration (none: the one found by search).
  std::function<std::filesystem::path(const std::optional<std::filesystem::path>& config)> output_root;
  StationBaselineLookup baseline;
};

}  // namespace orx::accuracy
