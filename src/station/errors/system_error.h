// An operating-system error as the station's error texts carry it: the errno and its message,
// rendered the one way every station text shows it.
#pragma once

#include <string>

namespace orx::station {

// An operating-system error: its message and its code.
struct SystemError {
  int code = 0;
  std::string message;
};
SystemError system_error_from_errno(int err);
std::string render_system_error(const SystemError& e);

}  // namespace orx::station