// CommandError constructors, JSON forms and the live side's error mapping; see command_error.h.
#include "core/command_error.h"

#include <fmt/format.h>

namespace orx::core {

// Enumerator names in lower camel case, used as the JSON "subsystem" value.
std::string_view subsystem_name(ErrorSubsystem s) {
  switch (s) {
    case ErrorSubsystem::Device:
      return "device";
    case ErrorSubsystem::Stream:
      return "stream";
    case ErrorSubsystem::Control:
      return "control";
    case ErrorSubsystem::Record:
      return "record";
    case ErrorSubsystem::Session:
      return "session";
    case ErrorSubsystem::Diagnostics:
      return "diagnostics";
    case ErrorSubsystem::PointCloud:
      return "pointCloud";
  }
  // Reached only by a value outside the enumerators, such as an ErrorSubsystem cast from 7, which
  // is then named as the device subsystem.
  return "device";
}

std::string_view default_message_key(ErrorSubsystem s) {
  switch (s) {
    case ErrorSubsystem::Device:
      return "errors.deviceEnumerationFailed";
    case ErrorSubsystem::Stream:
      return "errors.streamFailed";
    case ErrorSubsystem::Control:
      return "errors.controlApplyFailed";
    case ErrorSubsystem::Record:
      return "errors.recordingFailed";
    case ErrorSubsystem::Session:
      // Session shares the stream failure key.
      return "errors.streamFailed";
    case ErrorSubsystem::Diagnostics:
      return "errors.diagnosticsFailed";
    case ErrorSubsystem::PointCloud:
      return "errors.pointCloudFailed";
  }
  // Same fallback as subsystem_name for values outside the enumerators.
  return "errors.deviceEnumerationFailed";
}

namespace {
// Shared by both JSON forms: with nlohmann::json the keys come out sorted, with ordered_json in
// the order they are set here. Severity is always "error".
template <class J>
J to_json(const CommandError& e) {
  J out = J::object();
  out["code"] = e.code;
  out["severity"] = "error";
  out["subsystem"] = std::string(subsystem_name(e.subsystem));
  out["retryable"] = e.retryable;
  out["messageKey"] = e.message_key;
  // An absent action key is written as JSON null, not left out, so every error carries the same
  // set of keys.
  out["actionKey"] = e.action_key ? J(*e.action_key) : J(nullptr);
  J context = J::object();
  // Context values are all strings, so the context object holds only string members; an empty map
  // gives {}.
  for (const auto& [k, v] : e.context) context[k] = v;
  out["context"] = std::move(context);
  out["raw"] = e.raw;
  return out;
}
}  // namespace

nlohmann::json serialize_command_error(const CommandError& error) {
  return to_json<nlohmann::json>(error);
}

std::string serialize_command_error_ordered(const CommandError& error) {
  // Compact (indent -1) and with ensure_ascii off; invalid UTF-8 in raw or context is replaced
  // rather than making dump throw.
  return to_json<nlohmann::ordered_json>(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

host::Outcome command_failure(const CommandError& error) {
  return host::Outcome::failure(serialize_command_error(error));
}

CommandError command_error_with_message(std::string_view code, ErrorSubsystem subsystem, std::string_view message) {
  return command_error_from_string(code, subsystem, std::string(message));
}

// All the other constructors end here: retryable, "actions.retry", the subsystem's default message
// key and an empty context, with the text kept as raw.
CommandError command_error_from_string(std::string_view code, ErrorSubsystem subsystem, std::string text) {
  CommandError e;
  e.code = std::string(code);
  e.subsystem = subsystem;
  e.retryable = true;
  e.message_key = std::string(default_message_key(subsystem));
  e.action_key = "actions.retry";
  e.raw = std::move(text);
  return e;
}

// Only what() is kept; the exception's type is not recorded.
CommandError command_error_from_display(std::string_view code, ErrorSubsystem subsystem, const std::exception& error) {
  return command_error_from_string(code, subsystem, error.what());
}

// The two lock errors share kPoisonedLockText and differ only in code and subsystem.
CommandError sdk_state_lock_error() {
  return command_error_with_message("DEVICE_SDK_STATE_FAILED", ErrorSubsystem::Device, kPoisonedLockText);
}

CommandError diagnostics_state_lock_error() {
  return command_error_with_message("DIAGNOSTICS_STATE_FAILED", ErrorSubsystem::Diagnostics, kPoisonedLockText);
}

CommandError diagnostics_serialize_error(std::string_view writer_error) {
  return command_error_with_message("DIAGNOSTICS_EXPORT_SERIALIZE_FAILED", ErrorSubsystem::Diagnostics, writer_error);
}

CommandError diagnostics_io_error(std::string_view code, std::string_view io_error) {
  return command_error_with_message(code, ErrorSubsystem::Diagnostics, io_error);
}

CommandError downloads_unavailable_error(std::string message) {
  return command_error_from_string("CAPTURE_DOWNLOADS_UNAVAILABLE", ErrorSubsystem::Record, std::move(message));
}

CommandError point_cloud_failure_error(std::string_view address_parse_error) {
  return command_error_with_message("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::PointCloud, address_parse_error);
}

}  // namespace orx::core
