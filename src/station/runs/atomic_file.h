// Replacing a file so that readers see either the old or the new content, never a mix: the bytes go
// to a uniquely named temporary sibling, are flushed to disk, and the sibling is renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "station/result.h"

namespace orx::station::runs {

struct AtomicWriteError {
  enum class Stage { write, replace };
  Stage stage = Stage::write;
  std::filesystem::path temporary;  // the sibling that was (being) written
  std::string text;                 // the system's error text
};

// On failure the temporary file is removed and the target is as it was.
Status<AtomicWriteError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace orx::station::runs