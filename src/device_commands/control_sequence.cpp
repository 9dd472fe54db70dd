// See control_sequence.h.
#include "device_commands/control_sequence.h"

namespace orx::device_commands {

// Builds a Control-subsystem error that is never retryable and has no action key; code and message
// key are copied, raw is moved in.
core::CommandError control_error(std::string_view code, std::string_view message_key, std::string raw) {
  core::CommandError error;
  error.code = std::string(code);
  error.subsystem = core::ErrorSubsystem::Control;
  error.retryable = false;
  error.message_key = std::string(message_key);
  error.action_key = std::nullopt;
  error.raw = std::move(raw);
  return error;
}

}  // namespace orx::device_commands
