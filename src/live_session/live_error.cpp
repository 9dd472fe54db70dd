// Texts and codes of live-session failures.
#include "live_error.h"

#include <nlohmann/json.hpp>

namespace orx::live {

std::string LiveSessionError::text() const {
    switch (kind) {
        case LiveErrorKind::NotActive: return "live session is not active";
        case LiveErrorKind::Replaced: return "live session was replaced";
        case LiveErrorKind::FrameSetReplaced: return "requested frame set was replaced by a newer frame";
        case LiveErrorKind::MemberMissing: return "requested stream is not a member of the strict frame set";
        case LiveErrorKind::SampleOutOfRange: return "depth sample coordinate is outside the strict FrameSet";
        case LiveErrorKind::InvalidDepthPayload: return "strict Depth16 member has an invalid payload";
        case LiveErrorKind::InvalidSelection: return "invalid strict session selection: " + detail;
        case LiveErrorKind::WorkerFailed: return "live session worker failed: " + detail;
        case LiveErrorKind::StateLockFailed: return "live session state lock failed";
        case LiveErrorKind::PointCloudUnavailable: return "point cloud is unavailable for this strict session";
        case LiveErrorKind::PointCloud:
        case LiveErrorKind::DepthFilter: return detail;
    }
    return detail;
}

std::string default_message_key(const std::string& subsystem) {
    if (subsystem == "device") return "errors.deviceEnumerationFailed";
    if (subsystem == "control") return "errors.controlApplyFailed";
    if (subsystem == "record") return "errors.recordingFailed";
    if (subsystem == "diagnostics") return "errors.diagnosticsFailed";
    if (subsystem == "pointCloud") return "errors.pointCloudFailed";
    return "errors.streamFailed";  // stream and session
}

CommandErrorRecord command_error_with_message(std::string code, std::string subsystem, std::string raw) {
    CommandErrorRecord e;
    e.code = std::move(code);
    e.message_key = default_message_key(subsystem);
    e.subsystem = std::move(subsystem);
    e.retryable = true;
    e.action_key = "actions.retry";
    e.raw = std::move(raw);
    return e;
}

CommandErrorRecord map_live_session_error(const LiveSessionError& error) {
    const char* code = "LIVE_SESSION_STATE_FAILED";
    const char* subsystem = "session";
    bool retryable = true;
    switch (error.kind) {
        case LiveErrorKind::NotActive: code = "LIVE_SESSION_NOT_STARTED"; break;
        case LiveErrorKind::Replaced: code = "LIVE_SESSION_REPLACED"; break;
        case LiveErrorKind::FrameSetReplaced: code = "LIVE_FRAME_SET_REPLACED"; break;
        case LiveErrorKind::MemberMissing: code = "LIVE_FRAME_SET_MEMBER_MISSING"; retryable = false; break;
        case LiveErrorKind::SampleOutOfRange: code = "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE"; retryable = false; break;
        case LiveErrorKind::InvalidDepthPayload: code = "LIVE_DEPTH_PAYLOAD_INVALID"; retryable = false; break;
        case LiveErrorKind::InvalidSelection: code = "LIVE_SESSION_INVALID_SELECTION"; retryable = false; break;
        case LiveErrorKind::WorkerFailed: code = "LIVE_SESSION_WORKER_FAILED"; break;
        case LiveErrorKind::StateLockFailed: code = "LIVE_SESSION_STATE_FAILED"; break;
        case LiveErrorKind::PointCloudUnavailable:
            code = "POINT_CLOUD_UNAVAILABLE", subsystem = "pointCloud", retryable = false;
            break;
        case LiveErrorKind::PointCloud: code = "POINT_CLOUD_PROCESS_FAILED", subsystem = "pointCloud"; break;
        case LiveErrorKind::DepthFilter: code = "LIVE_DEPTH_FILTER_FAILED"; retryable = false; break;
    }
    CommandErrorRecord e = command_error_with_message(code, subsystem, error.text());
    e.retryable = retryable;
    return e;
}

std::string command_error_compact_json(const CommandErrorRecord& error) {
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
    for (const auto& [key, value] : error.context) context[key] = value;
    nlohmann::ordered_json j;
    j["code"] = error.code;
    j["severity"] = "error";
    j["subsystem"] = error.subsystem;
    j["retryable"] = error.retryable;
    j["messageKey"] = error.message_key;
    j["actionKey"] = error.action_key.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(error.action_key);
    j["context"] = std::move(context);
    j["raw"] = error.raw;
    // Raw texts can carry bytes from the device; replace invalid UTF-8 rather than fail the answer.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orx::live
