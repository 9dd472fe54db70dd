// CommandError: the two JSON forms, the constructors and the live side's error mapping as tables.
#include <gtest/gtest.h>

#include "core/command_error.hpp"

namespace orx::app {
namespace {

TEST(CommandError, ReplyKeysAreSortedAndFrameBodiesKeepDeclaredOrder) {
  auto e = command_error_with_message("LIVE_SESSION_NOT_STARTED", ErrorSubsystem::Session, "live session is not active");
  e.context["b"] = "2";
  e.context["a"] = "1";
  EXPECT_EQ(serialize_command_error(e).dump(),
            R"({"actionKey":"actions.retry","code":"LIVE_SESSION_NOT_STARTED","context":{"a":"1","b":"2"},)"
            R"("messageKey":"errors.streamFailed","raw":"live session is not active","retryable":true,)"
            R"("severity":"error","subsystem":"session"})");
  EXPECT_EQ(serialize_command_error_ordered(e),
            R"({"code":"LIVE_SESSION_NOT_STARTED","severity":"error","subsystem":"session","retryable":true,)"
            R"("messageKey":"errors.streamFailed","actionKey":"actions.retry","context":{"a":"1","b":"2"},)"
            R"("raw":"live session is not active"})");
  // Same eight keys and values in both forms.
  EXPECT_EQ(nlohmann::json::parse(serialize_command_error_ordered(e)), serialize_command_error(e));
}

TEST(CommandError, AbsentActionKeyIsNullAndEmptyContextIsAnObject) {
  CommandError e{"CONTROL_X", ErrorSubsystem::Control, false, "errors.controlApplyFailed", std::nullopt, {}, "raw"};
  auto json = serialize_command_error(e);
  EXPECT_TRUE(json["actionKey"].is_null());
  EXPECT_EQ(json["context"], nlohmann::json::object());
  EXPECT_EQ(command_failure(e).value, json);
  EXPECT_FALSE(command_failure(e).ok());
}

TEST(CommandError, ConstructorsAndSubsystemDefaults) {
  struct Case {
    CommandError error;
    std::string code, subsystem, message_key, raw;
  };
  std::runtime_error display("display text");
  for (const auto& c : std::vector<Case>{
           {command_error_from_string("DEVICE_X", ErrorSubsystem::Device, "t"), "DEVICE_X", "device",
            "errors.deviceEnumerationFailed", "t"},
           {command_error_from_display("STREAM_X", ErrorSubsystem::Stream, display), "STREAM_X", "stream",
            "errors.streamFailed", "display text"},
           {command_error_with_message("REC_X", ErrorSubsystem::Record, "r"), "REC_X", "record",
            "errors.recordingFailed", "r"},
           {sdk_state_lock_error(), "DEVICE_SDK_STATE_FAILED", "device", "errors.deviceEnumerationFailed",
            "poisoned lock: another task failed inside"},
           {diagnostics_state_lock_error(), "DIAGNOSTICS_STATE_FAILED", "diagnostics", "errors.diagnosticsFailed",
            "poisoned lock: another task failed inside"},
           {diagnostics_serialize_error("bad utf-8"), "DIAGNOSTICS_EXPORT_SERIALIZE_FAILED", "diagnostics",
            "errors.diagnosticsFailed", "bad utf-8"},
           {diagnostics_io_error("DIAGNOSTICS_EXPORT_WRITE_FAILED", "disk full"), "DIAGNOSTICS_EXPORT_WRITE_FAILED",
            "diagnostics", "errors.diagnosticsFailed", "disk full"},
           {downloads_unavailable_error("no Downloads"), "CAPTURE_DOWNLOADS_UNAVAILABLE", "record",
            "errors.recordingFailed", "no Downloads"},
           {point_cloud_failure_error("bad address"), "POINT_CLOUD_PROCESS_FAILED", "pointCloud",
            "errors.pointCloudFailed", "bad address"},
           {to_command_error(PointCloudError{PointCloudError::Kind::InvalidDecimation, {}}),
            "POINT_CLOUD_PROCESS_FAILED", "pointCloud", "errors.pointCloudFailed",
            "point-cloud decimation must be one of 1, 2, 4, or 8"},
       }) {
    auto json = serialize_command_error(c.error);
    EXPECT_EQ(json["code"], c.code);
    EXPECT_EQ(json["subsystem"], c.subsystem) << c.code;
    EXPECT_EQ(json["messageKey"], c.message_key) << c.code;
    EXPECT_EQ(json["raw"], c.raw) << c.code;
    EXPECT_EQ(json["actionKey"], "actions.retry") << c.code;
    EXPECT_EQ(json["retryable"], true) << c.code;
    EXPECT_EQ(json["severity"], "error") << c.code;
  }
}

TEST(CommandError, LiveSessionErrorsMapToTheirCodes) {
  using K = LiveSessionError::Kind;
  struct Case {
    LiveSessionError error;
    std::string raw, code, subsystem;
    bool retryable;
  };
  PointCloudError io{PointCloudError::Kind::Io, "Permission denied (os error 13)"};
  for (const auto& c : std::vector<Case>{
           {{K::NotActive, {}, {}}, "live session is not active", "LIVE_SESSION_NOT_STARTED", "session", true},
           {{K::Replaced, {}, {}}, "live session was replaced", "LIVE_SESSION_REPLACED", "session", true},
           {{K::FrameSetReplaced, {}, {}}, "requested frame set was replaced by a newer frame",
            "LIVE_FRAME_SET_REPLACED", "session", true},
           {{K::MemberMissing, {}, {}}, "requested stream is not a member of the strict frame set",
            "LIVE_FRAME_SET_MEMBER_MISSING", "session", false},
           {{K::SampleOutOfRange, {}, {}}, "depth sample coordinate is outside the strict FrameSet",
            "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE", "session", false},
           {{K::InvalidDepthPayload, {}, {}}, "strict Depth16 member has an invalid payload",
            "LIVE_DEPTH_PAYLOAD_INVALID", "session", false},
           {{K::InvalidSelection, "indices repeat", {}}, "invalid strict session selection: indices repeat",
            "LIVE_SESSION_INVALID_SELECTION", "session", false},
           {{K::WorkerFailed, "stalled", {}}, "live session worker failed: stalled", "LIVE_SESSION_WORKER_FAILED",
            "session", true},
           {{K::StateLockFailed, {}, {}}, "live session state lock failed", "LIVE_SESSION_STATE_FAILED", "session",
            true},
           {{K::PointCloudUnavailable, {}, {}}, "point cloud is unavailable for this strict session",
            "POINT_CLOUD_UNAVAILABLE", "pointCloud", false},
           {{K::PointCloud, {}, io}, "point-cloud I/O failed: Permission denied (os error 13)",
            "POINT_CLOUD_PROCESS_FAILED", "pointCloud", true},
           {{K::DepthFilter, "depth processing geometry overflows this host", {}},
            "depth processing geometry overflows this host", "LIVE_DEPTH_FILTER_FAILED", "session", false},
       }) {
    auto json = serialize_command_error(map_live_session_error(c.error));
    EXPECT_EQ(json["raw"], c.raw);
    EXPECT_EQ(json["code"], c.code) << c.raw;
    EXPECT_EQ(json["subsystem"], c.subsystem) << c.raw;
    EXPECT_EQ(json["retryable"], c.retryable) << c.raw;
    // The action stays "retry" even where retrying cannot help.
    EXPECT_EQ(json["actionKey"], "actions.retry") << c.raw;
    EXPECT_EQ(json["messageKey"], c.subsystem == "pointCloud" ? "errors.pointCloudFailed" : "errors.streamFailed");
  }
}

TEST(CommandError, PointCloudErrorTexts) {
  using K = PointCloudError::Kind;
  struct Case {
    PointCloudError error;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {{K::DepthMemberRequired, {}}, "point cloud requires a Depth16 strict frame-set member"},
           {{K::InvalidClipRange, {}}, "point-cloud clip range is invalid"},
           {{K::PayloadMismatch, {}}, "Depth16 payload does not match its profile stride and geometry"},
           {{K::Overflow, {}}, "point-cloud binary overflows this host"},
           {{K::OutputExists, "/tmp/a.ply"}, "point-cloud output already exists: /tmp/a.ply"},
           {{K::Sdk, "bad"}, "SDK point-cloud processing failed: bad"},
       }) {
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
}  // namespace orx::app
