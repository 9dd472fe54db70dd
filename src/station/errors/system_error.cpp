// Operating-system errors; see system_error.h.
#include "station/errors/system_error.h"

#include <fmt/format.h>

#include <cstring>

namespace orx::station {

// Pairs the errno with strerror's text, captured at the time of the call.
SystemError system_error_from_errno(int err) {
  return SystemError{err, std::strerror(err)};
}

// Code 5 renders as "<message> (os error 5)".
std::string render_system_error(const SystemError& e) {
  return fmt::format("{} (os error {})", e.message, e.code);
}

}  // namespace orx::station
