// The live side's failures (the live session's and the point clouds' built from it), how the command
// layer answers each, and the few helpers the live modules use to build and write command errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "core/command_error.h"

namespace orx::live_session {

using CommandErrorRecord = core::CommandError;
using core::CommandError;
using core::ErrorSubsystem;

// Failure of point-cloud generation and export.
struct PointCloudError {
  enum class Kind {
    DepthMemberRequired,
    InvalidDecimation,
    InvalidClipRange,
    PayloadMismatch,
    Overflow,
    OutputExists,
    Io,
    Sdk
  };
  Kind kind;
  std::string detail;  // the path (OutputExists), the I/O error (Io) or the library's text (Sdk)
  std::string text() const;
};
CommandError to_command_error(const PointCloudError& error);

// Failure of any live-session operation.
struct LiveSessionError {
  enum class Kind {
    NotActive,
    Replaced,
    FrameSetReplaced,
    MemberMissing,
    SampleOutOfRange,
    InvalidDepthPayload,
    InvalidSelection,
    WorkerFailed,
    StateLockFailed,
    PointCloudUnavailable,
    PointCloud,
    DepthFilter,
  };
  Kind kind;
  std::string detail;                          // InvalidSelection, WorkerFailed, DepthFilter texts
  std::optional<PointCloudError> point_cloud;  // PointCloud
  std::string text() const;
};
CommandError live_session_command_error(std::string_view code, ErrorSubsystem subsystem, const LiveSessionError& error);
// The code, subsystem and retryable flag of each kind; "actions.retry" always.
CommandError map_live_session_error(const LiveSessionError& error);

using LiveErrorKind = LiveSessionError::Kind;

// The value of a live-session operation or the failure it answers instead.
template <class T>
using LiveResult = base::Result<T, LiveSessionError>;

inline LiveSessionError live_error(LiveErrorKind kind, std::string detail = {}) {
  return LiveSessionError{kind, std::move(detail), std::nullopt};
}

// The subsystem by its JSON name ("session", "pointCloud", "record", "device", ...).
core::ErrorSubsystem subsystem_named(std::string_view name);

// Retryable, "actions.retry", the subsystem's message key, empty context.
inline CommandErrorRecord command_error_with_message(std::string_view code, std::string_view subsystem,
                                                     std::string_view raw) {
  return core::command_error_with_message(code, subsystem_named(subsystem), raw);
}

// Compact JSON in the order code, severity, subsystem, retryable, messageKey, actionKey, context, raw.
inline std::string command_error_compact_json(const CommandErrorRecord& error) {
  return core::serialize_command_error_ordered(error);
}

inline std::string subsystem_of(const CommandErrorRecord& error) {
  return std::string(core::subsystem_name(error.subsystem));
}

}  // namespace orx::live_session