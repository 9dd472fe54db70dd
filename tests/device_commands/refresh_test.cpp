// refresh_devices on simulated cameras: a session whose camera was unplugged has its recording
// finalised before it stops, the removal and epoch entries land in that order, failures leave the
// session, the ring and the last-seen epoch alone, and a real hot-plug moves the epoch.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "device_commands/devcmd_fixture.h"
#include "device_commands/device_refresh.h"
#include "device_commands/diagnostics_commands.h"

namespace orx::device_commands {
namespace {

// kKept stays plugged throughout; kGone is the camera the tests unplug.
const std::string kKept = "ORX00000000000000D1";
const std::string kGone = "ORX00000000000000D2";

// Records the order in which the seams and the stand-in session see the teardown.
struct Events {
  // add takes the lock so that events from different threads land in one sequence.
  std::mutex mutex;
  std::vector<std::string> seen;
  void add(std::string event) {
    std::lock_guard<std::mutex> held(mutex);
    seen.push_back(std::move(event));
  }
};

class RecordingSession : public core::LiveSession {
 public:
  RecordingSession(std::uint64_t id, std::string serial, std::shared_ptr<Events> events)
      : LiveSession(id, std::move(serial)), events_(std::move(events)) {}
  ~RecordingSession() override { events_->add("session stopped"); }

 private:
  std::shared_ptr<Events> events_;
};

class Refresh : public ::testing::Test {
 public:
  // Both cameras are plugged before the state is built, so start-up sees two devices.
  void SetUp() override {
    cameras.plug(kKept);
    cameras.plug(kGone);
    state = test::make_native_state();
  }
  void start_session(const std::string& serial) {
    // Puts a session with id 7 straight into the live slot, without any start command.
    state->live->state.lock()->session = std::make_shared<RecordingSession>(7, serial, events);
  }
  bool session_running() { return state->live->state.lock()->session != nullptr; }
  // Codes of the ring entries, oldest first.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    auto listed = list_diagnostics(*state);
    for (const auto& item : listed.value()) out.push_back(item.entry.code);
    return out;
  }

  test::SimCameras cameras;
  std::shared_ptr<core::NativeState> state;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

TEST_F(Refresh, NoSessionAnswersTheList) {
  // Shared with the stop, which the state's tear-down calls after this body ends.
  auto recording_touched = std::make_shared<bool>(false);
  // A stop callback is installed, but with no session the refresh must never call it.
  state->control.set_recording_stop(
      [recording_touched](std::optional<std::string_view>) -> std::optional<core::CommandError> {
        *recording_touched = true;
        return std::nullopt;
      });
  auto result = refresh_devices(*state);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result.value().size(), 2u);
  EXPECT_EQ(result.value()[0].serial, kKept);
  EXPECT_FALSE(*recording_touched);
  // With no epoch move and no removal, the refresh logs nothing.
  EXPECT_TRUE(codes().empty());
}

TEST_F(Refresh, UnplugStopsTheRecordingThenTheSessionThenLogs) {
  for (bool recording : {true, false}) {
    SCOPED_TRACE(recording ? "with a recording" : "without a recording");
    // Each round re-plugs kGone, because the previous round unplugged it, and builds a fresh
    // state, so its epoch starts again at 0.
    cameras.plug(kGone);
    state = test::make_native_state();
    events = std::make_shared<Events>();
    // The ring is cleared so that only this refresh's entries are counted.
    ASSERT_TRUE(clear_diagnostics(*state).ok());
    if (recording) {
      state->control.set_recording_stop([this](std::optional<std::string_view>) -> std::optional<core::CommandError> {
        // The session must still be running while the recording is finalised.
        events->add(session_running() ? "recording finalised, session running" : "recording finalised late");
        return std::nullopt;
      });
    }
    start_session(kGone);
    cameras.unplug(kGone);
    // The unplug reaches the epoch through the device-change callback on another thread, so the
    // test waits for it before refreshing.
    ASSERT_TRUE(test::wait_until([&] { return state->device_change_epoch->load() > 0; }));
    const std::uint64_t epoch = state->device_change_epoch->load();

    auto result = refresh_devices(*state);
    ASSERT_TRUE(result.ok()) << result.error().raw;
    ASSERT_EQ(result.value().size(), 1u);
    EXPECT_EQ(result.value()[0].serial, kKept);
    const std::vector<std::string> order =
        recording ? std::vector<std::string>{"recording finalised, session running", "session stopped"}
                  : std::vector<std::string>{"session stopped"};
    // With a recording, its stop runs while the session is still alive and before the session is
    // destroyed; without one, only the session stops.
    EXPECT_EQ(events->seen, order);
    EXPECT_FALSE(session_running());

    // The removal entry comes before the epoch entry. The epoch entry names the last-seen epoch,
    // 0, and the current epoch.
    auto listed = list_diagnostics(*state).value();
    ASSERT_EQ(listed.size(), 2u);
    const auto& removed = listed[0].entry;
    EXPECT_EQ(removed.severity, "warning");
    EXPECT_EQ(removed.subsystem, "record");
    EXPECT_EQ(removed.code, "RECORDING_STOPPED_DEVICE_REMOVED");
    EXPECT_EQ(removed.summary_key, "logs.recordingStopped");
    EXPECT_EQ(removed.raw, "active camera was removed; recording was finalized before session teardown");
    EXPECT_EQ(removed.action_key, "actions.refresh");
    EXPECT_TRUE(removed.retryable);
    const auto& changed = listed[1].entry;
    EXPECT_EQ(changed.severity, "info");
    EXPECT_EQ(changed.code, "DEVICE_CONNECTION_CHANGED");
    EXPECT_EQ(changed.raw, fmt::format("SDK device-change epoch advanced from 0 to {}", epoch));
    EXPECT_EQ(changed.action_key, "actions.refresh");
  }
}

// A session on a camera that is still present keeps running even though another camera went away.
TEST_F(Refresh, SessionOnAPresentCameraKeepsRunning) {
  start_session(kKept);
  cameras.unplug(kGone);
  ASSERT_TRUE(refresh_devices(*state).ok());
  EXPECT_TRUE(session_running());
  EXPECT_TRUE(events->seen.empty());
}

TEST_F(Refresh, FailuresLeaveStateAlone) {
  struct Case {
    const char* name;
    std::function<void(Refresh&)> arrange;
    std::string code;
    bool session_after;
  };
  // Each case starts from a fresh state with a session on the unplugged camera and the epoch
  // forced to 2, then adds one fault. session_after is false for the poisoned slot, because
  // session_running would read that same lock.
  const Case cases[] = {
      {"recording cannot be stopped",
       [](Refresh& t) {
         t.state->control.set_recording_stop([](std::optional<std::string_view>) -> std::optional<core::CommandError> {
           core::CommandError e =
               core::command_error_with_message("RECORDING_FINALIZE_FAILED", core::ErrorSubsystem::Record, "disk full");
           return e;
         });
       },
       "RECORDING_FINALIZE_FAILED", true},
      {"session cannot be stopped",
       [](Refresh& t) {
         t.state->control.set_session_stop([]() -> std::optional<core::CommandError> {
           return core::command_error_with_message("LIVE_SESSION_WORKER_FAILED", core::ErrorSubsystem::Session,
                                                   "live session worker failed: pipeline stuck");
         });
       },
       "LIVE_SESSION_WORKER_FAILED", true},
      {"slot lock poisoned", [](Refresh& t) { test::poison(t.state->live->state); }, "LIVE_SESSION_STATE_FAILED",
       false},
      {"lifecycle lock poisoned", [](Refresh& t) { test::poison(t.state->live->lifecycle); },
       "LIVE_SESSION_STATE_FAILED", true},
      {"enumeration fails", [](Refresh& t) { t.cameras.dir().write(".enumeration-fails", ""); },
       "DEVICE_ENUMERATION_FAILED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cameras.plug(kGone);
    std::filesystem::remove(cameras.dir().path() / ".enumeration-fails");
    state = test::make_native_state();
    start_session(kGone);
    cameras.unplug(kGone);
    // Storing 2 ensures there is an epoch change to report, whatever the timing of the
    // device-change callback.
    state->device_change_epoch->store(2);
    c.arrange(*this);

    auto result = refresh_devices(*state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    // A failed refresh logs nothing and leaves the last-seen epoch at 0, so the change can still
    // be reported later.
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(state->last_seen_device_change_epoch.load(), 0u);
    if (c.session_after) {
      EXPECT_TRUE(session_running());
    }
  }
  // Once the fault is gone, the next refresh still reports the change.
  std::filesystem::remove(cameras.dir().path() / ".enumeration-fails");
  // The state from the last case still holds the session on the unplugged camera and the epoch 2,
  // so this refresh logs both entries in order.
  ASSERT_TRUE(refresh_devices(*state).ok());
  EXPECT_EQ(codes(), (std::vector<std::string>{"RECORDING_STOPPED_DEVICE_REMOVED", "DEVICE_CONNECTION_CHANGED"}));
}

TEST_F(Refresh, EpochEntryOnlyWhenTheEpochMoved) {
  state->device_change_epoch->store(2);
  ASSERT_TRUE(refresh_devices(*state).ok());
  // The second refresh sees no new epoch and adds no entry; last-seen epoch is now 2.
  ASSERT_TRUE(refresh_devices(*state).ok());
  auto listed = list_diagnostics(*state).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].entry.raw, "SDK device-change epoch advanced from 0 to 2");
  EXPECT_EQ(state->last_seen_device_change_epoch.load(), 2u);
}

// With the ring's lock poisoned, the epoch entry is dropped, but the device list is still
// returned.
TEST_F(Refresh, PoisonedDiagnosticsDropTheEntryButAnswerTheList) {
  state->device_change_epoch->store(1);
  test::poison(state->diagnostics);
  auto result = refresh_devices(*state);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().size(), 2u);
}

// A real plug of a third camera moves the epoch, and the refresh then lists three devices and logs
// one change entry.
TEST_F(Refresh, HotPlugMovesTheEpochThroughTheMonitor) {
  const std::uint64_t before = state->device_change_epoch->load();
  cameras.plug("ORX00000000000000D3");
  ASSERT_TRUE(test::wait_until([&] { return state->device_change_epoch->load() > before; }));
  auto result = refresh_devices(*state);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().size(), 3u);
  auto listed = list_diagnostics(*state).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].entry.code, "DEVICE_CONNECTION_CHANGED");
}

}  // namespace
}  // namespace orx::device_commands
