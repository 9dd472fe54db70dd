// Path argument checks; see path_argument.h.
#include "core/path_argument.h"

#include <fmt/format.h>

namespace orx::core {

// Control bytes are checked first, so a relative write path holding a tab gets the
// control-character sentence. A read path may be relative; an empty write path fails.
std::optional<std::string> path_argument_problem(std::string_view path, PathUse use, std::string_view what) {
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return fmt::format("{} must not contain control characters", what);
  }
  if (use == PathUse::Write && (path.empty() || path.front() != '/'))
    return fmt::format("{} must be an absolute path", what);
  return std::nullopt;
}

}  // namespace orx::core
