// CommandError: the one failure record of device, live, recording, capture, point-cloud and
// diagnostics commands, with its JSON forms, constructors and the live side's error kinds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/invoke.h"

namespace orx::core {

enum class ErrorSubsystem : std::uint8_t {
  Device = 0,
  Stream = 1,
  Control = 2,
  Record = 3,
  Session = 4,
  Diagnostics = 5,
  PointCloud = 6,
};

std::string_view subsystem_name(ErrorSubsystem subsystem);
std::string_view default_message_key(ErrorSubsystem subsystem);

struct CommandError {
  std::string code;
  ErrorSubsystem subsystem = ErrorSubsystem::Device;
  bool retryable = true;
  std::string message_key;
  std::optional<std::string> action_key;
  std::map<std::string, std::string> context;
  std::string raw;
};

// JSON of a command reply: keys in ascending byte order (the object is a sorted map).
nlohmann::json serialize_command_error(const CommandError& error);
// Compact text of a frame-scheme error body: keys in declared order (code, severity, subsystem,
// retryable, messageKey, actionKey, context, raw).
std::string serialize_command_error_ordered(const CommandError& error);
// The failure answer of a command.
host::Outcome command_failure(const CommandError& error);

// Constructors: the subsystem's default message key, "actions.retry", retryable, empty context.
CommandError command_error_with_message(std::string_view code, ErrorSubsystem subsystem, std::string_view message);
CommandError command_error_from_string(std::string_view code, ErrorSubsystem subsystem, std::string text);
CommandError command_error_from_display(std::string_view code, ErrorSubsystem subsystem, const std::exception& error);
CommandError sdk_state_lock_error();
CommandError diagnostics_state_lock_error();
CommandError diagnostics_serialize_error(std::string_view writer_error);
CommandError diagnostics_io_error(std::string_view code, std::string_view io_error);
CommandError downloads_unavailable_error(std::string message);
CommandError point_cloud_failure_error(std::string_view address_parse_error);

inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

}  // namespace orx::core