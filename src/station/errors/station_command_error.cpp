// Building and rendering station command errors.
#include "station/errors/station_command_error.h"

#include <fmt/format.h>

namespace orx::station {

// The variant is left at its default, ordinary, so code, message and detail are all carried. The
// from_* helpers build through this.
StationCommandError StationCommandError::make(std::string code, std::string message,
                                              std::optional<std::string> detail) {
  StationCommandError e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.detail = std::move(detail);
  return e;
}

StationCommandError StationCommandError::internal(std::string text) {
  StationCommandError e;
  e.variant = Variant::internal;
  e.code = "internal";
  e.message = std::move(text);
  return e;
}

// I/O errors share the code "internal" with internal errors. Only the variant tells them apart,
// and bridge_error_text uses it to choose the "HTTP read/write error" prefix.
StationCommandError StationCommandError::io(std::string io_error_text) {
  StationCommandError e;
  e.variant = Variant::io;
  e.code = "internal";
  e.message = std::move(io_error_text);
  return e;
}

StationCommandError StationCommandError::from_station_error(const StationError& e) {
  return make(station_error_code(e), describe_station_error(e));
}

// The code "station_config" matches what station_error_code returns for a wrapped config error.
// Both routes therefore give the same reply code.
StationCommandError StationCommandError::from_config_error(const ConfigError& e) {
  return make("station_config", describe_config_error(e));
}

std::string bridge_error_text(const StationCommandError& e) {
  switch (e.variant) {
    case StationCommandError::Variant::ordinary:
      return e.message;
    case StationCommandError::Variant::internal:
      return fmt::format("bridge internal error: {}", e.message);
    case StationCommandError::Variant::io:
      return fmt::format("HTTP read/write error: {}", e.message);
  }
  // This return is reached only for a variant value outside the enum. It keeps every path
  // returning a message.
  return e.message;
}

// Internal and io errors always report "internal", whatever their code field holds.
std::string reply_code(const StationCommandError& e) {
  return e.variant == StationCommandError::Variant::ordinary ? e.code : std::string("internal");
}

}  // namespace orx::station
