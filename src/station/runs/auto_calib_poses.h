// The automatic calibration's position file auto-calib/poses.json: per movement (one board distance)
// the arm counts that put the board on each built-in target and the measured image motion per count.
// Any problem with the file makes the run start from nothing with a warning; it is written back,
// atomically, only after a successful automatic run.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "station/errors/result.h"
#include "station/runs/run_progress_edit.h"

namespace orx::station::runs {

using PositionCounts = std::array<uint16_t, 6>;
using Jacobian2 = std::array<std::array<double, 2>, 2>;  // pixels per servo count, rows as measured

struct DistanceRecord {
  std::string label;                                    // the movement name
  std::map<std::string, std::vector<uint16_t>> points;  // target name -> counts, ascending by name
  std::optional<Jacobian2> jacobian;
};

struct AutoPosesFile {
  uint32_t version = 1;
  std::string updated_at;  // RFC 3339 local time with offset
  std::string pattern;
  std::vector<DistanceRecord> distances;  // in the order first added
};

struct AutoPositionState {
  std::filesystem::path file;  // <output root>/auto-calib/poses.json
  std::string run_pattern;
  AutoPosesFile content;
};

struct LoadedAutoPositions {
  AutoPositionState state;
  std::optional<std::string> warning;  // set when an existing file was not used
};

std::filesystem::path auto_positions_path(const std::filesystem::path& output_root);

// Never fails: a missing file gives a fresh state silently; an unreadable, corrupt, foreign or
// implausible file gives a fresh state and the warning that says why.
LoadedAutoPositions load_auto_positions(const std::filesystem::path& output_root, const std::string& run_pattern);

// Parses the file's bytes with the format's reading rules; the error is the reader's text.
Result<AutoPosesFile, std::string> parse_auto_poses(const std::string& bytes);
// Pretty JSON with two-space indent, no final line feed; or "failed to serialize the auto-calibration positions: {}".
Result<std::string, std::string> serialize_auto_poses(const AutoPosesFile& file);

DistanceRecord& find_or_add_distance(AutoPositionState& state, const std::string& movement);
void set_point_counts(AutoPositionState& state, const std::string& movement, const std::string& target,
                      const PositionCounts& counts);

// Stamps version 1, the run's pattern and the current local time, then replaces the file atomically.
// Failure texts name the step: creating the folder, writing the temporary file, replacing the file,
// serializing. The previous file stays untouched on failure.
Status<std::string> save_auto_positions(AutoPositionState& state);

// Appends " (writing auto-calibration positions back failed: {error})" to the progress message.
void note_auto_positions_write_failure(const ProgressEditor& progress, const std::string& error);

// RFC 3339 in local time: fraction only when not whole seconds (3, 6 or 9 digits), offset as +HH:MM.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace orx::station::runs