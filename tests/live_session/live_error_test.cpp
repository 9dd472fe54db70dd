// The live side's errors: their texts, the command errors they map to, and the session lookup by id.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "live_session/live_session.h"

namespace {

using namespace orx::live_session;

// Derives from orx::core::LiveSession and keeps its constructors unchanged, so the slot can hold a
// session whose dynamic type is not the live session type itself.
class TestSession : public orx::core::LiveSession {
 public:
  using orx::core::LiveSession::LiveSession;
};

// The error kind of a lookup, or nothing when it found a live session.
std::optional<LiveErrorKind> lookup(LiveSessionSlot& slot, std::string_view id) {
  // Reduces the lookup's result to its error kind, so each case compares one optional: nullopt
  // means the id matched the session in the slot.
  auto found = live_session_for_id(slot, id);
  if (!found) return found.error().kind;
  return std::nullopt;
}

// Lookups answer NotActive on an empty slot, Replaced for any id that is not the held session's id
// as text, and StateLockFailed once the slot's lock has failed.
TEST(LiveSessionLookup, ComparesIdsAsText) {
  LiveSessionSlot slot;
  // With no session in the slot yet, any id answers NotActive.
  EXPECT_EQ(lookup(slot, "1"), LiveErrorKind::NotActive);

  slot.state.lock()->session = std::make_shared<LiveSession>(42);
  struct Case {
    std::string id;
    bool found;
  };
  // Only the exact text "42" matches: a leading zero, a plus sign or a trailing space each count
  // as another, replaced session, so ids are never parsed as numbers before comparing.
  for (const auto& c :
       std::vector<Case>{{"42", true}, {"0042", false}, {"+42", false}, {"42 ", false}, {"43", false}}) {
    EXPECT_EQ(lookup(slot, c.id), c.found ? std::nullopt : std::optional(LiveErrorKind::Replaced)) << c.id;
  }

  // A session of another kind holds the slot: its id is still checked first.
  slot.state.lock()->session = std::make_shared<TestSession>(43);
  EXPECT_EQ(lookup(slot, "42"), LiveErrorKind::Replaced);
  // Even with an id equal to the held session's, a session of the other kind is reported as
  // NotActive rather than found.
  EXPECT_EQ(lookup(slot, "43"), LiveErrorKind::NotActive);

  // Throwing while the guard returned by lock() is still alive leaves the state lock failing
  // afterwards, which the next lookup reports as StateLockFailed.
  try {
    auto held = slot.state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
  EXPECT_EQ(lookup(slot, "42"), LiveErrorKind::StateLockFailed);
  // The StateLockFailed kind surfaces to commands under the LIVE_SESSION_STATE_FAILED code.
  EXPECT_EQ(map_live_session_error(live_error(LiveErrorKind::StateLockFailed)).code, "LIVE_SESSION_STATE_FAILED");
}

TEST(LiveErrors, PointCloudFailureIsARetryablePointCloudError) {
  // An InvalidDecimation failure with an empty detail still yields its fixed sentence as the raw
  // text, and is marked retryable.
  auto json = orx::core::serialize_command_error(
      to_command_error(PointCloudError{PointCloudError::Kind::InvalidDecimation, {}}));
  EXPECT_EQ(json["code"], "POINT_CLOUD_PROCESS_FAILED");
  EXPECT_EQ(json["subsystem"], "pointCloud");
  EXPECT_EQ(json["messageKey"], "errors.pointCloudFailed");
  EXPECT_EQ(json["raw"], "point-cloud decimation must be one of 1, 2, 4, or 8");
  EXPECT_EQ(json["retryable"], true);
}

// Checks the mapping of every session error kind to its serialized command error: raw text, code,
// subsystem, retry flag and the two keys.
TEST(LiveErrors, MapToTheirCodes) {
  using K = LiveSessionError::Kind;
  struct Case {
    LiveSessionError error;
    std::string raw, code, subsystem;
    bool retryable;
  };
  // An I/O failure keeps its OS message verbatim; mapping puts it after the "point-cloud I/O
  // failed: " prefix in the raw text.
  PointCloudError io{PointCloudError::Kind::Io, "Permission denied (os error 13)"};
  // Kinds carrying a detail string (InvalidSelection, WorkerFailed) append it after a colon to a
  // fixed sentence, while DepthFilter uses its detail alone as the whole raw text.
  for (const auto& c : std::vector<Case>{
           {{K::NotActive, {}, {}}, "live session is not active", "LIVE_SESSION_NOT_STARTED", "session", true},
           {{K::Replaced, {}, {}}, "live session was replaced", "LIVE_SESSION_REPLACED", "session", true},
           {{K::FrameSetReplaced, {}, {}},
            "requested frame set was replaced by a newer frame",
            "LIVE_FRAME_SET_REPLACED",
            "session",
            true},
           {{K::MemberMissing, {}, {}},
            "requested stream is not a member of the strict frame set",
            "LIVE_FRAME_SET_MEMBER_MISSING",
            "session",
            false},
           {{K::SampleOutOfRange, {}, {}},
            "depth sample coordinate is outside the strict FrameSet",
            "LIVE_DEPTH_SAMPLE_OUT_OF_RANGE",
            "session",
            false},
           {{K::InvalidDepthPayload, {}, {}},
            "strict Depth16 member has an invalid payload",
            "LIVE_DEPTH_PAYLOAD_INVALID",
            "session",
            false},
           {{K::InvalidSelection, "indices repeat", {}},
            "invalid strict session selection: indices repeat",
            "LIVE_SESSION_INVALID_SELECTION",
            "session",
            false},
           {{K::WorkerFailed, "stalled", {}},
            "live session worker failed: stalled",
            "LIVE_SESSION_WORKER_FAILED",
            "session",
            true},
           {{K::StateLockFailed, {}, {}},
            "live session state lock failed",
            "LIVE_SESSION_STATE_FAILED",
            "session",
            true},
           {{K::PointCloudUnavailable, {}, {}},
            "point cloud is unavailable for this strict session",
            "POINT_CLOUD_UNAVAILABLE",
            "pointCloud",
            false},
           {{K::PointCloud, {}, io},
            "point-cloud I/O failed: Permission denied (os error 13)",
            "POINT_CLOUD_PROCESS_FAILED",
            "pointCloud",
            true},
           {{K::DepthFilter, "depth processing geometry overflows this host", {}},
            "depth processing geometry overflows this host",
            "LIVE_DEPTH_FILTER_FAILED",
            "session",
            false},
       }) {
    auto json = orx::core::serialize_command_error(map_live_session_error(c.error));
    EXPECT_EQ(json["raw"], c.raw);
    EXPECT_EQ(json["code"], c.code) << c.raw;
    EXPECT_EQ(json["subsystem"], c.subsystem) << c.raw;
    EXPECT_EQ(json["retryable"], c.retryable) << c.raw;
    // The action stays "retry" even where retrying cannot help.
    EXPECT_EQ(json["actionKey"], "actions.retry") << c.raw;
    // The message key follows the subsystem: pointCloud rows get errors.pointCloudFailed and every
    // session row gets errors.streamFailed.
    EXPECT_EQ(json["messageKey"], c.subsystem == "pointCloud" ? "errors.pointCloudFailed" : "errors.streamFailed");
  }
}

// Checks each point-cloud error kind's own text, independent of command mapping.
TEST(LiveErrors, PointCloudErrorTexts) {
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
    // OutputExists and Sdk append their detail after a colon; the other kinds listed give a fixed
    // sentence with an empty detail.
    EXPECT_EQ(c.error.text(), c.text);
  }
}

}  // namespace
