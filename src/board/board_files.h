// Shell commands that act on the board's data files from one of its backup folders: restore the files by
// verified copy and rename, and compare the digests on both sides afterwards. Shared by the deployment's
// rollback and the board calibration commands' restore.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orx::board {

// Copies `names` from `backup_dir` into temporary names in `data_dir`, checks each copy's digest against
// the backup's, then renames each into place and syncs, so a cut never leaves a truncated file under a
// live name. Exit status: 4 when there is no such backup folder, 3 when a file is missing from the backup
// (nothing copied in either case), 1 when a copy failed or differs (nothing replaced, temporaries
// removed), 2 when a rename failed (some files replaced). It runs only while its ssh connection is there, and
// each rename checks that connection first, so a restore cut short during its copy renames nothing afterwards.
std::string restore_files_command(std::string_view backup_dir, std::string_view data_dir,
                                  const std::vector<std::string>& names);
// Prints the digests of `names` in `backup_dir`, a line "---", then those in `data_dir`.
std::string digest_pair_command(std::string_view backup_dir, std::string_view data_dir,
                                const std::vector<std::string>& names);
// Nothing when every name has the same digest on both sides of a digest_pair_command output; the first
// difference otherwise.
std::optional<std::string> digest_pair_problem(std::string_view output, const std::vector<std::string>& names);
// The checksums a `sha256sum` run printed: file name (without folders or a leading "*") to digest.
std::map<std::string, std::string> parse_checksums(std::string_view text);

}  // namespace orx::board
