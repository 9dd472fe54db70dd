// CommandError constructors, JSON forms and the live side's error mapping; see command_error.hpp.
#include "core/command_error.hpp"

#include <fmt/format.h>

namespace orx::app {

std::string_view subsystem_name(ErrorSubsystem s) {
  switch (s) {
    case ErrorSubsystem::Device: return "device";
    case ErrorSubsystem::Stream: return "stream";
    case ErrorSubsystem::Control: return "control";
    case ErrorSubsystem::Record: return "record";
    case ErrorSubsystem::Session: return "session";
    case ErrorSubsystem::Diagnostics: return "diagnostics";
    case ErrorSubsystem::PointCloud: return "pointCloud";
  }
  return "device";
}

std::string_view default_message_key(ErrorSubsystem s) {
  switch (s) {
    case ErrorSubsystem::Device: return "errors.deviceEnumerationFailed";
    case ErrorSubsystem::Stream: return "errors.streamFailed";
    case ErrorSubsystem::Control: return "errors.controlApplyFailed";
    case ErrorSubsystem::Record: return "errors.recordingFailed";
    case ErrorSubsystem::Session: return "errors.streamFailed";
    case ErrorSubsystem::Diagnostics: return "errors.diagnosticsFailed";
    case ErrorSubsystem::PointCloud: return "errors.pointCloudFailed";
  }
  return "errors.deviceEnumerationFailed";
}

namespace {
template <class J>
J to_json(const CommandError& e) {
  J out = J::object();
  out["code"] = e.code;
  out["severity"] = "error";
  out["subsystem"] = std::string(subsystem_name(e.subsystem));
  out["retryable"] = e.retryable;
  out["messageKey"] = e.message_key;
  out["actionKey"] = e.action_key ? J(*e.action_key) : J(nullptr);
  J context = J::object();
  for (const auto& [k, v] : e.context) context[k] = v;
  out["context"] = std::move(context);
  out["raw"] = e.raw;
  return out;
}
}  // namespace

nlohmann::json serialize_command_error(const CommandError& error) { return to_json<nlohmann::json>(error); }

std::string serialize_command_error_ordered(const CommandError& error) {
  return to_json<nlohmann::ordered_json>(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

host::Outcome command_failure(const CommandError& error) {
  return host::Outcome::failure(serialize_command_error(error));
}

CommandError command_error_with_message(std::string_view code, ErrorSubsystem subsystem, std::string_view message) {
  return command_error_from_string(code, subsystem, std::string(message));
}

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

CommandError command_error_from_display(std::string_view code, ErrorSubsystem subsystem, const std::exception& error) {
  return command_error_from_string(code, subsystem, error.what());
}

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

std::string PointCloudError::text() const {
  switch (kind) {
    case Kind::DepthMemberRequired: return "point cloud requires a Depth16 strict frame-set member";
    case Kind::InvalidDecimation: return "point-cloud decimation must be one of 1, 2, 4, or 8";
    case Kind::InvalidClipRange: return "point-cloud clip range is invalid";
    case Kind::PayloadMismatch: return "Depth16 payload does not match its profile stride and geometry";
    case Kind::Overflow: return "point-cloud binary overflows this host";
    case Kind::OutputExists: return fmt::format("point-cloud output already exists: {}", detail);
    case Kind::Io: return fmt::format("point-cloud I/O failed: {}", detail);
    case Kind::Sdk: return fmt::format("SDK point-cloud processing failed: {}", detail);
  }
  return detail;
}

CommandError to_command_error(const PointCloudError& error) {
  return command_error_from_string("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::PointCloud, error.text());
}

std::string LiveSessionError::text() const {
  switch (kind) {
    case Kind::NotActive: return "live session is not active";
    case Kind::Replaced: return "live session was replaced";
    case Kind::FrameSetReplaced: return "requested frame set was replaced by a newer frame";
    case Kind::MemberMissing: return "requested stream is not a member of the strict frame set";
    case Kind::SampleOutOfRange: return "depth sample coordinate is outside the strict FrameSet";
    case Kind::InvalidDepthPayload: return "strict Depth16 member has an invalid payload";
    case Kind::InvalidSelection: return fmt::format("invalid strict session selection: {}", detail);
    case Kind::WorkerFailed: return fmt::format("live session worker failed: {}", detail);
    case Kind::StateLockFailed: return "live session state lock failed";
    case Kind::PointCloudUnavailable: return "point cloud is unavailable for this strict session";
    case Kind::PointCloud: return point_cloud ? point_cloud->text() : detail;
    case Kind::DepthFilter: return detail;
  }
  return detail;
}

CommandError live_session_command_error(std::string_view code, ErrorSubsystem subsystem, const LiveSessionError& error) {
  return command_error_from_string(code, subsystem, error.text());
}

CommandError map_live_session_error(const LiveSessionError& error) {
  using K = LiveSessionError::Kind;
  struct Row {
    std::string_view code;
    ErrorSubsystem subsystem;
    bool retryable;
  };
  auto row = [&]() -> Row {
    switch (error.kind) {
      case K::NotActive: return {"LIVE_SESSION_NOT_STARTED", ErrorSubsystem::Session, true};
      case K::Replaced: return {"LIVE_SESSION_REPLACED", ErrorSubsystem::Session, true};
      case K::FrameSetReplaced: return {"LIVE_FRAME_SET_REPLACED", ErrorSubsystem::Session, true};
      case K::MemberMissing: return {"LIVE_FRAME_SET_MEMBER_MISSING", ErrorSubsystem::Session, false};
      case K::SampleOutOfRange: return {"LIVE_DEPTH_SAMPLE_OUT_OF_RANGE", ErrorSubsystem::Session, false};
      case K::InvalidDepthPayload: return {"LIVE_DEPTH_PAYLOAD_INVALID", ErrorSubsystem::Session, false};
      case K::InvalidSelection: return {"LIVE_SESSION_INVALID_SELECTION", ErrorSubsystem::Session, false};
      case K::WorkerFailed: return {"LIVE_SESSION_WORKER_FAILED", ErrorSubsystem::Session, true};
      case K::StateLockFailed: return {"LIVE_SESSION_STATE_FAILED", ErrorSubsystem::Session, true};
      case K::PointCloudUnavailable: return {"POINT_CLOUD_UNAVAILABLE", ErrorSubsystem::PointCloud, false};
      case K::PointCloud: return {"POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::PointCloud, true};
      case K::DepthFilter: return {"LIVE_DEPTH_FILTER_FAILED", ErrorSubsystem::Session, false};
    }
    return {"LIVE_SESSION_WORKER_FAILED", ErrorSubsystem::Session, true};
  }();
  auto e = live_session_command_error(row.code, row.subsystem, error);
  e.retryable = row.retryable;
  return e;
}

}  // namespace orx::app
