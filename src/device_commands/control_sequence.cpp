// See control_sequence.hpp.
#include "control_sequence.hpp"

namespace orx::devcmd {

app::CommandError control_error(std::string_view code, std::string_view message_key, std::string raw) {
  app::CommandError error;
  error.code = std::string(code);
  error.subsystem = app::ErrorSubsystem::Control;
  error.retryable = false;
  error.message_key = std::string(message_key);
  error.action_key = std::nullopt;
  error.raw = std::move(raw);
  return error;
}

}  // namespace orx::devcmd
