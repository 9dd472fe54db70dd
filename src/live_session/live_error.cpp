// The live side's error texts and command errors, and the subsystem names of the live modules.
#include "live_session/live_error.h"

#include <fmt/format.h>

namespace orx::live_session {

// Matching is exact and case-sensitive, and any name not listed (including "session" itself, an
// empty name or "pointcloud" in lower case) falls through to Session, so an unknown name never
// fails.
core::ErrorSubsystem subsystem_named(std::string_view name) {
  using S = core::ErrorSubsystem;
  if (name == "device") return S::Device;
  if (name == "stream") return S::Stream;
  if (name == "control") return S::Control;
  if (name == "record") return S::Record;
  if (name == "diagnostics") return S::Diagnostics;
  if (name == "pointCloud") return S::PointCloud;
  return S::Session;
}

// Only OutputExists, Io and Sdk append `detail`; the other kinds ignore it. The return after the
// switch handles a `kind` holding a value outside the enumerators, which then answers its bare
// detail.
std::string PointCloudError::text() const {
  switch (kind) {
    case Kind::DepthMemberRequired:
      return "point cloud requires a Depth16 strict frame-set member";
    case Kind::InvalidDecimation:
      return "point-cloud decimation must be one of 1, 2, 4, or 8";
    case Kind::InvalidClipRange:
      return "point-cloud clip range is invalid";
    case Kind::PayloadMismatch:
      return "Depth16 payload does not match its profile stride and geometry";
    case Kind::Overflow:
      return "point-cloud binary overflows this host";
    case Kind::OutputExists:
      return fmt::format("point-cloud output already exists: {}", detail);
    case Kind::Io:
      return fmt::format("point-cloud I/O failed: {}", detail);
    case Kind::Sdk:
      return fmt::format("SDK point-cloud processing failed: {}", detail);
  }
  return detail;
}

// Every point-cloud kind gets the same code and subsystem; the kinds differ only in the raw text.
// The PointCloud kind of LiveSessionError maps to this same code through map_live_session_error.
CommandError to_command_error(const PointCloudError& error) {
  return core::command_error_from_string("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::PointCloud, error.text());
}

// The fixed texts ignore `detail`. InvalidSelection and WorkerFailed prefix it. PointCloud prefers
// the nested error's text and uses `detail` only when `point_cloud` is empty. DepthFilter answers
// `detail` unchanged, so an empty detail gives an empty text.
std::string LiveSessionError::text() const {
  switch (kind) {
    case Kind::NotActive:
      return "live session is not active";
    case Kind::Replaced:
      return "live session was replaced";
    case Kind::FrameSetReplaced:
      return "requested frame set was replaced by a newer frame";
    case Kind::MemberMissing:
      return "requested stream is not a member of the strict frame set";
    case Kind::SampleOutOfRange:
      return "depth sample coordinate is outside the strict FrameSet";
    case Kind::InvalidDepthPayload:
      return "strict Depth16 member has an invalid payload";
    case Kind::InvalidSelection:
      return fmt::format("invalid strict session selection: {}", detail);
    case Kind::WorkerFailed:
      return fmt::format("live session worker failed: {}", detail);
    case Kind::StateLockFailed:
      return "live session state lock failed";
    case Kind::PointCloudUnavailable:
      return "point cloud is unavailable for this strict session";
    case Kind::PointCloud:
      return point_cloud ? point_cloud->text() : detail;
    case Kind::DepthFilter:
      return detail;
  }
  return detail;
}

CommandError live_session_command_error(std::string_view code, ErrorSubsystem subsystem,
                                        const LiveSessionError& error) {
  return core::command_error_from_string(code, subsystem, error.text());
}

// One row per kind picks the code, subsystem and retryable flag. For example, FrameSetReplaced
// yields LIVE_FRAME_SET_REPLACED under Session with retryable true, while MemberMissing,
// SampleOutOfRange and InvalidSelection are not retryable. A kind outside the enumerators reaches
// the row after the switch and is answered as a retryable worker failure.
CommandError map_live_session_error(const LiveSessionError& error) {
  using K = LiveSessionError::Kind;
  struct Row {
    std::string_view code;
    ErrorSubsystem subsystem;
    bool retryable;
  };
  auto row = [&]() -> Row {
    switch (error.kind) {
      case K::NotActive:
        return {"LIVE_SESSION_NOT_STARTED", ErrorSubsystem::Session, true};
      case K::Replaced:
        return {"LIVE_SESSION_REPLACED", ErrorSubsystem::Session, true};
      case K::FrameSetReplaced:
        return {"LIVE_FRAME_SET_REPLACED", ErrorSubsystem::Session, true};
      case K::MemberMissing:
        return {"LIVE_FRAME_SET_MEMBER_MISSING", ErrorSubsystem::Session, false};
      case K::SampleOutOfRange:
        return {"LIVE_DEPTH_SAMPLE_OUT_OF_RANGE", ErrorSubsystem::Session, false};
      case K::InvalidDepthPayload:
        return {"LIVE_DEPTH_PAYLOAD_INVALID", ErrorSubsystem::Session, false};
      case K::InvalidSelection:
        return {"LIVE_SESSION_INVALID_SELECTION", ErrorSubsystem::Session, false};
      case K::WorkerFailed:
        return {"LIVE_SESSION_WORKER_FAILED", ErrorSubsystem::Session, true};
      case K::StateLockFailed:
        return {"LIVE_SESSION_STATE_FAILED", ErrorSubsystem::Session, true};
      case K::PointCloudUnavailable:
        return {"POINT_CLOUD_UNAVAILABLE", ErrorSubsystem::PointCloud, false};
      case K::PointCloud:
        return {"POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::PointCloud, true};
      case K::DepthFilter:
        return {"LIVE_DEPTH_FILTER_FAILED", ErrorSubsystem::Session, false};
    }
    return {"LIVE_SESSION_WORKER_FAILED", ErrorSubsystem::Session, true};
  }();
  auto e = live_session_command_error(row.code, row.subsystem, error);
  // The builder takes no retry flag, so the row's flag is written afterwards and replaces whatever
  // the builder set.
  e.retryable = row.retryable;
  return e;
}

}  // namespace orx::live_session
