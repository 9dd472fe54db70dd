// Names and the default folder of the files the user captures (snapshots, recordings), shared so that
// every kind of capture reads alike in the Downloads folder and no two captures of one run collide.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orx::core {

// "dravolune-q218-<word>-<local time>-<pid>-<counter>"; the counter is shared by every capture.
std::string capture_file_name(const std::string& word);

// The user's Downloads folder (created when missing), or the error text.
base::Result<std::filesystem::path, std::string> default_capture_folder();

}  // namespace orx::core
