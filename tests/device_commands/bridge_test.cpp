// Every device command through the real loopback HTTP bridge and the program's command registry:
// replies and CommandError bodies as the front end receives them, argument refusals before a
// command runs, and a hot-plug seen by the epoch, the refresh and the diagnostics.
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/command_table.h"
#include "device_commands/devcmd_fixture.h"
#include "device_commands/device_commands.h"
#include "host/assets.h"
#include "host/http_transport.h"
#include "live_session/live_command_module.h"
#include "live_session/strict_session.h"

namespace {

using orx::host::Json;

// Serial of the only camera plugged in SetUp, so the bootstrap's device list holds exactly this
// one entry.
const std::string kCam = "ORX00000000000000E1";

// Each test gets a fresh simulated camera set, app context, native state, command registry and
// HTTP transport, so epochs, diagnostics and device lists start over every time.
class Bridge : public ::testing::Test {
 protected:
  // The camera is plugged before the native state is made, which is why the bootstrap test finds
  // kCam as its only device.
  void SetUp() override {
    cameras.plug(kCam, "metadata_source = \"uvc_vendor\"\n");
    app = orx::host::AppContext::create();
    state = orx::test::make_native_state();
    app->states.manage(state);
    // The registry takes the app context, and every register call below runs before install().
    registry = std::make_shared<orx::core::CommandRegistry>(app);
    orx::core::register_core_commands(*registry);
    orx::device_commands::register_device_commands(*registry);
    // As in the program: the live module hands in how a session stops, which the refresh uses.
    orx::live_session::register_live_commands(*registry);
    registry->install();
    // The transport serves the embedded asset manifest; the port it ends up on is read back
    // through transport->port() in post().
    transport = std::make_unique<orx::host::HttpTransport>(
        app, orx::host::build_manifest(orx::host::AssetTable(orx::host::embedded_assets())),
        orx::host::TransportOptions{0, true, ""});
    // start() reports a failure as a value, so any value here stops the test before a request is
    // sent.
    ASSERT_FALSE(transport->start().has_value());
  }
  // Teardown runs in reverse: the transport stops first so no request arrives while the app
  // drains, then the fixture drops its own state pointer before the app releases the states it
  // manages.
  void TearDown() override {
    transport->stop();
    app->drain();
    state.reset();
    app->release_states();
  }

  // Status 0 and an empty body stand for a request that got no HTTP response at all.
  struct Reply {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
  };
  // Sends the JSON body to /ipc/<command> with the transport's bearer token. A missing response is
  // recorded as a non-fatal failure and a default Reply is returned.
  Reply post(const std::string& command, const Json& body) {
    httplib::Client cli("127.0.0.1", transport->port());
    cli.set_read_timeout(30, 0);
    auto r = cli.Post(("/ipc/" + command).c_str(), {{"Authorization", "Bearer " + transport->token()}}, body.dump(),
                      "application/json");
    EXPECT_TRUE(r);
    return r ? Reply{r->status, r->body} : Reply{};
  }

  orx::test::SimCameras cameras;
  orx::test::ScratchDir files;
  std::shared_ptr<orx::host::AppContext> app;
  std::shared_ptr<orx::core::NativeState> state;
  std::shared_ptr<orx::core::CommandRegistry> registry;
  std::unique_ptr<orx::host::HttpTransport> transport;
};

// One device, three profiles and all runtime capabilities on; then transport selection, exposure
// and depth filters checked as raw reply bodies.
TEST_F(Bridge, BootstrapTransportAndControls) {
  auto boot = post("get_corvel_bootstrap", {});
  ASSERT_EQ(boot.status, 200) << boot.body;
  const Json b = boot.json();
  EXPECT_EQ(b["fixture"], false);
  EXPECT_EQ(b["runtimeCapabilities"], (Json{{"preview", true}, {"recording", true}, {"deviceControl", true}}));
  ASSERT_EQ(b["devices"].size(), 1u);
  EXPECT_EQ(b["devices"][0]["serial"], kCam);
  EXPECT_EQ(b["profiles"].size(), 3u);

  // Only UVC is offered, and set_capture_transport accepts only that.
  EXPECT_EQ(post("capture_transport_capabilities", {}).body, R"({"ncm":false,"uvc":true})");
  // A command with no result answers 200 with the JSON text null.
  EXPECT_EQ(post("set_capture_transport", {{"transport", "uvc"}}).body, "null");
  // This refusal is plain text with status 400, not a CommandError object.
  auto ncm = post("set_capture_transport", {{"transport", "ncm"}});
  EXPECT_EQ(ncm.status, 400);
  EXPECT_EQ(ncm.body, "GUI capture supports UVC only");

  // Exposure: applied, read back, and refused as a sorted CommandError.
  Json exposure = {{"aeEnabled", false}, {"aeSetpoint", 0},  {"shutterUs", 28000},
                   {"againX100", 198},   {"dgainX100", 800}, {"ispgainX100", 1600}};
  auto applied = post("apply_device_exposure", {{"request", {{"serial", kCam}, {"settings", exposure}}}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The reply echoes the settings with clamped added as false, and a later read returns the same
  // object.
  Json want = exposure;
  want["clamped"] = false;
  EXPECT_EQ(applied.json(), want);
  EXPECT_EQ(post("read_device_exposure", {{"serial", kCam}}).json(), want);
  // 29 is one below the 30 us minimum, so the apply is refused before it reaches the camera.
  exposure["shutterUs"] = 29;
  auto refused = post("apply_device_exposure", {{"request", {{"serial", kCam}, {"settings", exposure}}}});
  EXPECT_EQ(refused.status, 400);
  // The CommandError body lists its keys alphabetically, and context is an empty object.
  EXPECT_EQ(
      refused.body,
      R"({"actionKey":null,"code":"CONTROL_INVALID_SETTINGS","context":{},"messageKey":"errors.exposureApplyFailed",)"
      R"("raw":"exposure must be shutter 30..28000 us, again 100..198, dgain 100..800, ispgain 100..1600, and )"
      R"(setpoint 1..254 when AE is on","retryable":false,"severity":"error","subsystem":"control"})");

  // Depth filter: the reply carries the shortest float texts, in the record's declared member order.
  auto filters =
      post("apply_device_depth_filters", {{"request", Json::array({kCam, Json::array({0.1, 0, 0.3, 65535})})}});
  // The request is given in array form: the serial, then the four settings. The integer 0 comes
  // back as 0.0 because the reply writes the stored float.
  ASSERT_EQ(filters.status, 200) << filters.body;
  EXPECT_EQ(filters.body,
            R"({"confidenceThreshold":0.1,"minimumDepthMm":0.0,"maximumDepthMm":0.3,"spatialFilterDeltaQ4":65535})");
  // Reading back gives the same text byte for byte, so the camera holds what was applied.
  EXPECT_EQ(post("get_device_depth_filters", {{"serial", kCam}}).body, filters.body);
  // A serial the simulator never plugged is reported as unavailable, not as a read failure.
  auto unknown = post("get_device_depth_filters", {{"serial", "ORX00000000000000FF"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["code"], "CONTROL_UNAVAILABLE");
  EXPECT_EQ(unknown.json()["raw"], "SDK device serial ORX00000000000000FF is not present");
}

// Malformed arguments and unknown command names are answered with 400 and plain text, and the
// command body never runs.
TEST_F(Bridge, ArgumentRefusalsComeBeforeTheCommand) {
  struct Case {
    std::string command;
    Json body;
    std::string text;
  };
  // The last case differs from refresh_devices only in its first letter, so command names are
  // matched case-sensitively.
  const Case cases[] = {
      {"apply_device_depth_filters",
       {{"request", Json::array({kCam, Json::array({0.5, 0, 0, 8}), 3})}},
       "invalid args `request` for command `apply_device_depth_filters`: invalid length 3, expected struct "
       "ApplyDeviceDepthFiltersRequest with 2 elements"},
      {"apply_device_exposure",
       {{"request", {{"serial", kCam}}}},
       "invalid args `request` for command `apply_device_exposure`: missing field `settings`"},
      {"read_device_exposure", Json::object(),
       "invalid args `serial` for command `read_device_exposure`: command read_device_exposure missing required key "
       "serial"},
      {"export_diagnostics",
       {{"request", {{"path", 5}}}},
       "invalid args `request` for command `export_diagnostics`: invalid type: integer `5`, expected a string"},
      {"Refresh_devices", Json::object(), "Command Refresh_devices not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = post(c.command, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text);
  }
}

// A plug after startup raises the change epoch. The refresh then lists both cameras, and one
// diagnostic records the epoch step, which the exported bundle repeats.
TEST_F(Bridge, HotPlugShowsInEpochRefreshAndDiagnostics) {
  // The epoch is sent as a JSON string, so a fresh state answers "0" with its quotes.
  EXPECT_EQ(post("get_device_change_epoch", {}).body, "\"0\"");
  cameras.plug("ORX00000000000000E2");
  // The epoch advances on another thread, so the test polls every 20 ms until it leaves "0".
  ASSERT_TRUE(orx::test::wait_until([&] { return post("get_device_change_epoch", {}).body != "\"0\""; },
                                    orx::test::PollEvery{std::chrono::milliseconds(20)}));
  // The epoch is captured once, because the diagnostic text and the bundle must name this exact
  // value.
  const std::string epoch = post("get_device_change_epoch", {}).json().get<std::string>();

  auto refreshed = post("refresh_devices", {});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  ASSERT_EQ(refreshed.json().size(), 2u);
  EXPECT_EQ(refreshed.json()[1]["serial"], "ORX00000000000000E2");

  // Only the connection change has been logged; the refresh itself adds no entry.
  auto listed = post("get_diagnostics", {}).json();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["code"], "DEVICE_CONNECTION_CHANGED");
  EXPECT_EQ(listed[0]["raw"], "SDK device-change epoch advanced from 0 to " + epoch);
  // The id joins the entry's timestamp, 0 and the code with colons.
  EXPECT_EQ(listed[0]["id"], listed[0]["timestamp"].get<std::string>() + ":0:DEVICE_CONNECTION_CHANGED");

  const std::string path = files.file("support.json");
  EXPECT_EQ(post("export_diagnostics", {{"request", {{"path", path}}}}).body, "null");
  const Json bundle = Json::parse(orx::test::read_file(path));
  EXPECT_EQ(bundle["deviceChangeEpoch"], epoch);
  EXPECT_EQ(bundle["diagnostics"][0]["code"], "DEVICE_CONNECTION_CHANGED");
  // Exporting to a path that already exists is refused with DIAGNOSTICS_EXPORT_EXISTS, so the
  // first bundle stays as written.
  auto again = post("export_diagnostics", {{"request", {{"path", path}}}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["code"], "DIAGNOSTICS_EXPORT_EXISTS");

  // Clearing empties the list, which is then returned as [].
  EXPECT_EQ(post("clear_diagnostics", {}).body, "null");
  EXPECT_EQ(post("get_diagnostics", {}).body, "[]");
}

// Unplugging the session's camera makes the next refresh stop the live session and log a removal
// warning before the connection change.
TEST_F(Bridge, UnplugDuringALiveSessionStopsItAndLogsInOrder) {
  // Reads the epoch straight from the shared atomic, without going through the bridge.
  auto epoch = [this] { return state->device_change_epoch->load(); };
  cameras.plug("ORX00000000000000E3");
  ASSERT_TRUE(orx::test::wait_until([&] { return epoch() > 0; }, orx::test::PollEvery{std::chrono::milliseconds(20)}));
  // Refreshing first puts the second camera in the context; clearing next leaves only the entries
  // caused by the unplug.
  ASSERT_EQ(post("refresh_devices", {}).json().size(), 2u);  // the context now lists both cameras
  ASSERT_EQ(post("clear_diagnostics", {}).body, "null");

  // Runs a session body while holding the SDK lock. It passes the context handle, or nullptr when
  // there is no context, together with the library's start-up error.
  auto with_library = [this](const orx::live_session::DeviceLibraryBody& body) -> orx::live_session::StartResult {
    auto held = state->sdk.lock();
    return body(held->context ? held->context->handle : nullptr, held->init_error);
  };
  // The session is started directly, not through the bridge, so only the refresh below can stop
  // it.
  auto started = orx::live_session::start_strict_session(*state->live, with_library, nullptr,
                                                         orx::live_session::StartLiveSessionRequest{kCam, 1, 0, 1, 2});
  ASSERT_TRUE(started.ok());
  ASSERT_NE(state->live->state.lock()->session, nullptr);

  // The epoch is taken before the unplug, so the wait below ends only on the change the unplug
  // causes.
  const std::uint64_t before = epoch();
  cameras.unplug(kCam);
  ASSERT_TRUE(
      orx::test::wait_until([&] { return epoch() > before; }, orx::test::PollEvery{std::chrono::milliseconds(20)}));
  // The refresh drops kCam from the list and stops the session that was using it.
  auto refreshed = post("refresh_devices", {});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  ASSERT_EQ(refreshed.json().size(), 1u);
  EXPECT_EQ(refreshed.json()[0]["serial"], "ORX00000000000000E3");
  EXPECT_EQ(state->live->state.lock()->session, nullptr);

  // The removal warning comes first, ahead of the connection change that caused it.
  auto listed = post("get_diagnostics", {}).json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["code"], "RECORDING_STOPPED_DEVICE_REMOVED");
  EXPECT_EQ(listed[0]["severity"], "warning");
  EXPECT_EQ(listed[1]["code"], "DEVICE_CONNECTION_CHANGED");
}

}  // namespace
