// Checks on file-system paths that arrive as command arguments: no control characters (a NUL would
// cut the name the system sees), and an absolute path wherever the program writes, so nothing lands
// relative to whatever folder the program was started in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orx::core {

enum class PathUse { Read, Write };

// Why the path cannot be used, as a sentence naming `what` (e.g. "recording destination"); nullopt
// when it can.
std::optional<std::string> path_argument_problem(std::string_view path, PathUse use, std::string_view what);

}  // namespace orx::core