// Device enumeration and bootstrap on simulated cameras: summaries, profile verdicts, start-up
// notices and capabilities, the failures that fail the whole enumeration, and the transport commands.
#include <gtest/gtest.h>

#include "device_commands/devcmd_fixture.h"
#include "device_commands/device_enumeration.h"

namespace orx::device_commands {
namespace {

using nlohmann::json;

// Serials of the two simulated cameras; enumeration lists them in the order they were plugged.
const std::string kFirst = "ORX00000000000000A1";
const std::string kSecond = "ORX00000000000000B2";
// Config line that marks a simulated camera's metadata as coming from the UVC vendor source. The
// test CameraWithoutTheVendorFlagIsNotProbed shows that cameras plugged without it are not probed.
const std::string kVendor = "metadata_source = \"uvc_vendor\"\n";

TEST(Enumeration, TwoCamerasOneWithoutValidatedControls) {
  test::SimCameras cameras;
  // name sets the reported model of the first camera; the second sets vendor_controls to false so
  // its control probe fails.
  cameras.plug(kFirst, kVendor + "name = \"Q218 front\"\n");
  cameras.plug(kSecond, kVendor + "vendor_controls = false\n");
  auto state = test::make_native_state();
  // The second argument is the refresh flag, left false here; the failing-refresh case below sets
  // it.
  auto result = enumerate_devices(*state, false);
  ASSERT_TRUE(result.ok()) << result.error().raw;
  const auto& e = result.value();

  ASSERT_EQ(e.devices.size(), 2u);
  // The summary keeps a fixed key order, and its id is "usb:", the USB identity and the serial
  // joined by colons. firmware is null, and backend depends on the platform, so the expected text
  // splices it in.
  EXPECT_EQ(device_summary_json(e.devices[0]).dump(),
            R"({"id":"usb:a5e7:4301:ORX00000000000000A1","serial":"ORX00000000000000A1","model":"Q218 front",)"
            R"("usbIdentity":"a5e7:4301","firmware":null,"state":"available","backend":")" +
                e.devices[0].backend + R"(","controlTransport":"uvcVendor","depthFilterControlAvailable":true})");
  // The transport follows the metadata flag, while depth-filter availability follows the failed
  // probe.
  EXPECT_EQ(e.devices[1].control_transport, "uvcVendor");  // the flag says so even though the probe failed
  EXPECT_FALSE(e.devices[1].depth_filter_control_available);

  // One ready notice per camera, and a control warning after the second one's.
  ASSERT_EQ(e.diagnostics.size(), 3u);
  // Notice ids carry the camera's index: sdk-device-N for the ready notice and sdk-control-N for
  // its control warning.
  EXPECT_EQ(e.diagnostics[0]["id"], "sdk-device-0");
  EXPECT_EQ(e.diagnostics[0]["code"], "DEVICE_SDK_READY");
  EXPECT_EQ(e.diagnostics[0]["raw"],
            "Dravolune Q218 SDK 0.1.0 enumerated " + kFirst + " through " + e.devices[0].backend);
  EXPECT_EQ(e.diagnostics[1]["id"], "sdk-device-1");
  EXPECT_EQ(e.diagnostics[2]["id"], "sdk-control-1");
  EXPECT_EQ(e.diagnostics[2]["severity"], "warning");
  EXPECT_EQ(e.diagnostics[2]["subsystem"], "control");
  EXPECT_EQ(e.diagnostics[2]["code"], "CONTROL_UVC_VENDOR_INTERFACE_MISSING");
  EXPECT_EQ(e.diagnostics[2]["summaryKey"], "logs.controlInterfaceMissing");
  EXPECT_EQ(e.diagnostics[2]["raw"],
            kSecond + " exposes UVC video functions but no validated UVC vendor-control interface");
  // The control warning reuses the timestamp of the same camera's ready notice.
  EXPECT_EQ(e.diagnostics[2]["timestamp"], e.diagnostics[1]["timestamp"]);
  // Enumeration timestamps contain " UTC epoch", a different form from the ring entries'
  // "unix-ms:" prefix.
  EXPECT_NE(e.diagnostics[0]["timestamp"].get<std::string>().find(" UTC epoch"), std::string::npos);

  // Depth profiles: intrinsics only where the camera can read them.
  std::vector<json> depth;
  // streamId 1 picks out the depth profiles, one for each camera.
  for (const auto& p : e.profiles)
    if (p["streamId"] == 1) depth.push_back(p);
  ASSERT_EQ(depth.size(), 2u);
  EXPECT_EQ(depth[0]["deviceSerial"], kFirst);
  EXPECT_EQ(depth[0]["format"], "depth16le");
  EXPECT_EQ(depth[0]["stream"], "depth");
  EXPECT_EQ(depth[0]["intrinsics"]["fx"], 385.25);
  EXPECT_EQ(depth[0]["intrinsics"]["width"], 640);
  EXPECT_EQ(depth[0]["pointCloudSupport"], (json{{"supported", true}, {"reason", nullptr}}));
  // The second camera cannot read its calibration, so it has no intrinsics and no point cloud.
  // Recording stays supported because it does not need intrinsics.
  EXPECT_EQ(depth[1]["intrinsics"], nullptr);
  EXPECT_EQ(depth[1]["pointCloudSupport"],
            (json{{"supported", false}, {"reason", "device calibration is unavailable"}}));
  EXPECT_EQ(depth[1]["recordSupport"]["supported"], true);
  // Profile summaries are sorted maps.
  EXPECT_EQ(depth[0].begin().key(), "compressed");

  // Here one camera with validated controls is enough for device_control, although the other
  // camera has none.
  const auto caps = runtime_capabilities(e);
  EXPECT_TRUE(caps.preview);
  EXPECT_TRUE(caps.recording);
  EXPECT_TRUE(caps.device_control);
}

TEST(Enumeration, CameraWithoutTheVendorFlagIsNotProbed) {
  test::SimCameras cameras;
  cameras.plug(kFirst);
  auto state = test::make_native_state();
  auto result = enumerate_devices(*state, false);
  ASSERT_TRUE(result.ok());
  // Without the vendor flag the transport is "unavailable", and with no controls the
  // device_control capability is false.
  EXPECT_EQ(result.value().devices[0].control_transport, "unavailable");
  EXPECT_FALSE(result.value().devices[0].depth_filter_control_available);
  EXPECT_FALSE(runtime_capabilities(result.value()).device_control);
}

TEST(Enumeration, NoCameraAndTheBootstrapReply) {
  test::SimCameras cameras;
  auto state = test::make_native_state();
  // With no camera attached, every capability is false and every list is empty. The reply keeps a
  // fixed key order.
  auto bootstrap = get_corvel_bootstrap(*state);
  ASSERT_TRUE(bootstrap.ok());
  EXPECT_EQ(bootstrap.value().dump(),
            R"({"fixture":false,"runtimeCapabilities":{"preview":false,"recording":false,"deviceControl":false},)"
            R"("devices":[],"profiles":[],"diagnostics":[]})");
}

TEST(Enumeration, MonitorWarningComesLast) {
  test::SimCameras cameras;
  cameras.plug(kFirst, kVendor);
  auto state = test::make_native_state();
  // The warning is set straight on the library state and must be listed after every device notice.
  state->sdk.lock()->monitor_warning = "SDK device-change monitor is unavailable: no thread";
  auto result = enumerate_devices(*state, false);
  ASSERT_TRUE(result.ok());
  const auto& last = result.value().diagnostics.back();
  EXPECT_EQ(last["id"], "sdk-device-change-monitor-unavailable");
  EXPECT_EQ(last["code"], "DEVICE_CHANGE_MONITOR_UNAVAILABLE");
  EXPECT_EQ(last["raw"], "SDK device-change monitor is unavailable: no thread");
}

TEST(Enumeration, FailuresFailTheWholeEnumeration) {
  test::SimCameras cameras;
  cameras.plug(kFirst);
  struct Case {
    const char* name;
    std::function<std::shared_ptr<core::NativeState>()> make;
    bool refresh;
    std::string code, subsystem, raw;
  };
  const Case cases[] = {
      {"library failed to start",
       [] { return test::make_failed_state("SDK apartment thread exited before reporting"); }, false,
       "DEVICE_SDK_INITIALIZATION_FAILED", "device", "SDK apartment thread exited before reporting"},
      {"no context, no text", [] { return std::make_shared<core::NativeState>(core::SdkState{}); }, false,
       "DEVICE_SDK_INITIALIZATION_FAILED", "device", "camera SDK is unavailable"},
      {"poisoned lock",
       [] {
         auto s = std::make_shared<core::NativeState>(core::SdkState{});
         // A poisoned library-state lock gives STATE_FAILED rather than INITIALIZATION_FAILED.
         test::poison(s->sdk);
         return s;
       },
       false, "DEVICE_SDK_STATE_FAILED", "device", "poisoned lock: another task failed inside"},
      {"refresh fails",
       [&] {
         // The marker is written after the state is built, so start-up still sees the camera, and
         // the enumeration run with refresh set meets the failure.
         auto s = test::make_native_state();
         cameras.dir().write(".enumeration-fails", "");
         return s;
       },
       true, "DEVICE_ENUMERATION_FAILED", "device", "Media Foundation device enumeration failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = c.make();
    auto result = enumerate_devices(*state, c.refresh);
    ASSERT_FALSE(result.ok());
    // Errors are compared in serialised form, and every case shares the retry flag, the message
    // key and the action key.
    const auto error = core::serialize_command_error(result.error());
    EXPECT_EQ(error["code"], c.code);
    EXPECT_EQ(error["subsystem"], c.subsystem);
    EXPECT_EQ(error["raw"], c.raw);
    EXPECT_EQ(error["retryable"], true);
    EXPECT_EQ(error["messageKey"], "errors.deviceEnumerationFailed");
    EXPECT_EQ(error["actionKey"], "actions.retry");
  }
}

TEST(ProfileVerdicts, SupportRules) {
  struct Case {
    std::uint32_t kind, format;
    bool intrinsics;
    std::optional<std::string> preview, point_cloud, record;
  };
  const std::string no_decoder = "format is enumerable but has no Corvel decoder";
  const std::string no_role = "stream role is not supported by the current strict session";
  const std::string pc_depth = "point cloud requires a Depth16 primary profile";
  const std::string no_calib = "device calibration is unavailable";
  const std::string rec = "recording currently requires a Raw Depth16 primary profile";
  // An empty optional means supported. Only the first case, which has intrinsics, is supported for
  // all three verdicts. The same pair without intrinsics loses only the point cloud, which shows
  // that each verdict is judged on its own.
  const Case cases[] = {
      {1, 1, true, {}, {}, {}},
      {1, 1, false, {}, no_calib, {}},
      {2, 2, false, {}, pc_depth, rec},
      {3, 2, false, {}, pc_depth, rec},
      {2, 6, false, no_decoder, pc_depth, rec},  // MJPEG_RGB on a left infrared stream
      {4, 6, false, {}, pc_depth, rec},
      {4, 2, false, no_decoder, pc_depth, rec},
      {1, 3, false, no_decoder, pc_depth, rec},
      {7, 1, false, no_role, pc_depth, rec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " format " << c.format);
    EXPECT_EQ(preview_unsupported_reason(c.kind, c.format), c.preview);
    EXPECT_EQ(point_cloud_unsupported_reason(c.kind, c.format, c.intrinsics), c.point_cloud);
    EXPECT_EQ(record_unsupported_reason(c.kind, c.format), c.record);
  }
  // Numbers outside the known set, including 0, get the "unknown" label.
  EXPECT_EQ(stream_kind_label(7), "unknown");
  EXPECT_EQ(pixel_format_label(6), "mjpegRgb");
  EXPECT_EQ(pixel_format_label(0), "unknown");
}

TEST(CaptureTransport, OnlyUvcIsAccepted) {
  EXPECT_EQ(capture_transport_capabilities().dump(), R"({"ncm":false,"uvc":true})");
  struct Case {
    const char* name;
    std::optional<std::string> error;
  };
  // The name must match exactly: a different case, a trailing space or an empty name are all
  // refused with the same message.
  const Case cases[] = {{"uvc", {}},
                        {"UVC", "GUI capture supports UVC only"},
                        {"ncm", "GUI capture supports UVC only"},
                        {"uvc ", "GUI capture supports UVC only"},
                        {"", "GUI capture supports UVC only"}};
  for (const auto& c : cases) EXPECT_EQ(set_capture_transport(c.name), c.error) << c.name;
  // After the refusals the capture transport is still UVC.
  EXPECT_EQ(orx_get_capture_transport(), ORX_CAPTURE_TRANSPORT_UVC);
}

}  // namespace
}  // namespace orx::device_commands
