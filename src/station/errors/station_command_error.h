// The failure of every station operation as the station commands report it: an ordinary error (code,
// message, optional detail), a text-only internal error and an I/O error; both of the latter reach the
// front end with the code "internal".
#pragma once

#include <optional>
#include <string>

#include "station/errors/errors.h"

namespace orx::station {

struct StationCommandError {
  enum class Variant { ordinary, internal, io };
  Variant variant = Variant::ordinary;
  std::string code;                   // ordinary only; snake_case
  std::string message;                // ordinary: the sentence; internal and io: the carried text
  std::optional<std::string> detail;  // ordinary only

  static StationCommandError make(std::string code, std::string message,
                                  std::optional<std::string> detail = std::nullopt);
  static StationCommandError internal(std::string text);
  static StationCommandError io(std::string io_error_text);
  static StationCommandError from_station_error(const StationError& e);
  static StationCommandError from_config_error(const ConfigError& e);
};

// The message an operator sees: the ordinary message, or the internal and I/O texts with their prefixes.
std::string bridge_error_text(const StationCommandError& e);
// The code a reply carries: the ordinary code, or "internal".
std::string reply_code(const StationCommandError& e);

// `station_error_to_command_error` and `config_error_to_command_error` under their usual names.
inline StationCommandError station_error_to_command_error(const StationError& e) {
  return StationCommandError::from_station_error(e);
}
inline StationCommandError config_error_to_command_error(const ConfigError& e) {
  return StationCommandError::from_config_error(e);
}

}  // namespace orx::station