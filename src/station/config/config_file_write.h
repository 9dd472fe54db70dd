// Writing the station configuration file: one lock per file, the backup and the replace by rename,
// and the check that an edited text differs from the file by nothing but the intended change.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "station/config/config.h"

namespace orx::station {

// The one lock per configuration file that covers read, modify, write and rename.
std::unique_lock<std::mutex> lock_config_file(const std::filesystem::path& path);

// Backs the file up to "<path>.bak", writes the new text to a unique temporary sibling and renames it
// over the file. Returns the backup path. The caller holds lock_config_file.
Result<std::filesystem::path, ConfigError> write_config_file(const std::filesystem::path& path,
                                                             const std::string& new_text);

// The file's text and what it parses to.
struct ReadFile {
  std::string text;
  RawStationConfig raw;
};
Result<ReadFile, ConfigError> read_and_parse(const std::filesystem::path& path);

// The one change an edit means, applied to the parsed old document for comparison. Every member but the
// kind has an initializer, so that an edit names only the members its kind reads.
struct IntendedChange {
  enum class Kind { set_pose, remove_pose, append_group, set_robot_keys } kind;
  size_t ordinal = 0;  // which [[movements]] table, for the pose changes
  std::string pose{};
  Counts6 counts{};
  std::string group_name{};
  std::vector<std::pair<std::string, Counts6>> group_poses{};
  std::vector<std::pair<std::string, int64_t>> robot_keys{};
};

// Writes `new_text` through write_config_file once it parses to the old document plus `change` and
// nothing else; `label_for_error` names the edited value in the refusal. The caller holds the lock.
Status<ConfigError> checked_write(const std::filesystem::path& path, const std::string& old_text,
                                  const std::string& new_text, const IntendedChange& change,
                                  const std::string& label_for_error, std::filesystem::path* backup_out = nullptr);

}  // namespace orx::station