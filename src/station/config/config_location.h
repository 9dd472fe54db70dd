// Where the station's files are: the configuration file (named by VELNOR_STATION_CONFIG or found by
// searching upward for scripts/config.trovik.toml) and the output root for runs and results.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "station/errors/result.h"

namespace orx::station {

// The reason a location failed; the same shape as the reason the station runtime keeps.
struct LocationFailure {
  std::string message;
  std::string code = "station_config";
};

Result<std::filesystem::path, LocationFailure> locate_station_config();

// Never fails and never touches the disk. Without a usable config path the root is a per-user
// state folder, not a shared temporary one.
std::filesystem::path station_output_root(const std::optional<std::filesystem::path>& config_path);

}  // namespace orx::station