// CommandError: the two JSON forms, the constructors and the live side's error mapping as tables.
#include <gtest/gtest.h>

#include "core/command_error.h"

namespace orx::core {
namespace {

// The JSON object form prints keys alphabetically, which is nlohmann::json's default ordering. The
// ordered string keeps the declared field order. In both forms, context entries inserted b then a
// come out as a, b.
TEST(CommandError, ReplyKeysAreSortedAndFrameBodiesKeepDeclaredOrder) {
  auto e =
      command_error_with_message("LIVE_SESSION_NOT_STARTED", ErrorSubsystem::Session, "live session is not active");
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
  // Built field by field with no action key and an empty context, so none of the defaults apply.
  CommandError e{"CONTROL_X", ErrorSubsystem::Control, false, "errors.controlApplyFailed", std::nullopt, {}, "raw"};
  auto json = serialize_command_error(e);
  EXPECT_TRUE(json["actionKey"].is_null());
  EXPECT_EQ(json["context"], nlohmann::json::object());
  // command_failure carries exactly the serialised error as its value and reports failure.
  EXPECT_EQ(command_failure(e).value, json);
  EXPECT_FALSE(command_failure(e).ok());
}

// Each constructor and helper is checked against the subsystem name and message key it must
// produce. Every one of them also defaults to the retry action, retryable and error severity.
TEST(CommandError, ConstructorsAndSubsystemDefaults) {
  struct Case {
    CommandError error;
    std::string code, subsystem, message_key, raw;
  };
  // The display constructor takes its raw text from the exception's message.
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
       }) {
    // Each expectation streams the code so a failing row can be identified.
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

}  // namespace
}  // namespace orx::core
