// Failures of live-session operations and the command-error record they map to. The record mirrors
// the command layer's error so that the frame URI scheme can write it without knowing that layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orx::live {

enum class LiveErrorKind {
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

struct LiveSessionError {
    LiveErrorKind kind;
    std::string detail;  // the inner text of InvalidSelection, WorkerFailed, PointCloud and DepthFilter

    std::string text() const;
};

inline LiveSessionError live_error(LiveErrorKind kind, std::string detail = {}) { return {kind, std::move(detail)}; }

// The fields of a command error, in the order the frame URI scheme writes them.
struct CommandErrorRecord {
    std::string code;
    std::string subsystem;  // JSON name: "session", "pointCloud", "record", ...
    bool retryable = true;
    std::string message_key;
    std::string action_key;  // empty: null
    std::vector<std::pair<std::string, std::string>> context;
    std::string raw;
};

// Message key of a subsystem's JSON name.
std::string default_message_key(const std::string& subsystem);
// Retryable, "actions.retry", the subsystem's message key, empty context.
CommandErrorRecord command_error_with_message(std::string code, std::string subsystem, std::string raw);
CommandErrorRecord map_live_session_error(const LiveSessionError& error);
// Compact JSON in the order code, severity, subsystem, retryable, messageKey, actionKey, context, raw.
std::string command_error_compact_json(const CommandErrorRecord& error);

}  // namespace orx::live
