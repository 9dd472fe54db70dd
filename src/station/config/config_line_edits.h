// Edits of the station configuration's text, line by line: pose keys inside a [[movements]] block and
// integer keys of [robot]. Comments, blank lines, key order, indentation and line ends survive; the
// callers check every result by parsing it before it reaches the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/config/config.h"

namespace orx::station {

std::vector<std::string> split_config_lines(const std::string& text);
std::string line_terminator(const std::string& line);
size_t insertion_line_in_block(const std::vector<std::string>& lines, size_t block_start, size_t block_end);

struct MovementBlock {
  size_t first = 0;    // first line after the [[movements]] header
  size_t end = 0;      // one past the last line
  size_t ordinal = 0;  // which [[movements]] table of the file (0-based)
};
std::optional<MovementBlock> locate_movement_block(const std::vector<std::string>& lines, const std::string& group);

std::string render_pose_counts(const Counts6& counts);
// A TOML basic string: the text in double quotes with every character that needs it escaped.
std::string toml_basic_string(const std::string& text);

Result<std::string, ConfigError> write_pose_key(const std::string& text, const std::filesystem::path& path,
                                                const std::string& group, const std::string& pose,
                                                const Counts6& counts);
Result<std::string, ConfigError> remove_pose_key(const std::string& text, const std::filesystem::path& path,
                                                 const std::string& group, const std::string& pose);

// Rewrites (or inserts) one integer key of the [robot] table, keeping the line's indentation and end.
// The table ends at the next header line; a "[" that continues a multi-line array does not end it.
Result<std::string, ConfigError> write_robot_key(const std::string& text, const std::filesystem::path& path,
                                                 const std::string& key, int64_t value);

}  // namespace orx::station