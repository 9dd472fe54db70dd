// The user's home and Downloads folders as the desktop names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace orx::base {

// $HOME, else the password database; nullopt when neither names an absolute folder.
std::optional<std::filesystem::path> home_dir();

// XDG_DOWNLOAD_DIR from user-dirs.dirs ($XDG_CONFIG_HOME, default ~/.config), else ~/Downloads.
// The folder need not exist yet.
std::optional<std::filesystem::path> downloads_dir();

// Reads XDG_DOWNLOAD_DIR from the text of a user-dirs.dirs file; "$HOME" expands to `home`.
std::optional<std::filesystem::path> parse_user_dirs_download(const std::string& text,
                                                              const std::filesystem::path& home);

}  // namespace orx::base