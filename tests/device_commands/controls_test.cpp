// Exposure and depth-filter commands on the simulated camera: range checks before any lock, the
// shared control sequence's failures, read-back comparison against a camera that rounds or refuses,
// and the reply's float texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "device_commands/depth_filter_commands.h"
#include "device_commands/devcmd_fixture.h"
#include "device_commands/exposure_commands.h"
#include "device_commands/float_text.h"
#include "host/json_args.h"

namespace orx::device_commands {
namespace {

using test::SimCameras;

// Serial plugged by attach(); some cases ask about other serials so that the lookup fails.
const std::string kCam = "ORX00000000000000C1";

// AE on with setpoint 128, shutter 10000 us and gains 150, 200 and 300, with clamped false. Every
// value is inside its range, so single-field changes test one edge at a time.
ExposureSettingsDto valid_exposure() {
  return {true, 128, 10000, 150, 200, 300, false};
}

class Controls : public ::testing::Test {
 protected:
  // Plugs the camera before making the state, so the new state's listing includes it. Looping
  // tests reset the state, and unplug where needed, before the next attach.
  void attach(const std::string& toml = "") {
    cameras.plug(kCam, toml);
    state = test::make_native_state();
  }
  SimCameras cameras;
  std::shared_ptr<core::NativeState> state;
};

// Each edge of every exposure range is tried once, and a refused request must leave the camera
// untouched.
TEST_F(Controls, ExposureBoundariesAreCheckedBeforeTheCameraIsTouched) {
  attach();
  struct Case {
    const char* name;
    ExposureSettingsDto settings;
    bool accepted;
  };
  // Copies the valid settings and applies one change, so each case differs from a known-good
  // request in a single field.
  auto with = [](auto change) {
    ExposureSettingsDto s = valid_exposure();
    change(s);
    return s;
  };
  const Case cases[] = {
      {"shutter 29", with([](auto& s) { s.shutter_us = 29; }), false},
      {"shutter 30", with([](auto& s) { s.shutter_us = 30; }), true},
      {"shutter 28000", with([](auto& s) { s.shutter_us = 28000; }), true},
      {"shutter 28001", with([](auto& s) { s.shutter_us = 28001; }), false},
      {"again 99", with([](auto& s) { s.again_x100 = 99; }), false},
      {"again 198", with([](auto& s) { s.again_x100 = 198; }), true},
      {"again 199", with([](auto& s) { s.again_x100 = 199; }), false},
      {"dgain 800", with([](auto& s) { s.dgain_x100 = 800; }), true},
      {"dgain 801", with([](auto& s) { s.dgain_x100 = 801; }), false},
      {"isp 1600", with([](auto& s) { s.ispgain_x100 = 1600; }), true},
      {"isp 1601", with([](auto& s) { s.ispgain_x100 = 1601; }), false},
      {"AE on setpoint 0", with([](auto& s) { s.ae_setpoint = 0; }), false},
      {"AE on setpoint 255", with([](auto& s) { s.ae_setpoint = 255; }), false},
      {"AE on setpoint 1", with([](auto& s) { s.ae_setpoint = 1; }), true},
      {"AE on setpoint 254", with([](auto& s) { s.ae_setpoint = 254; }), true},
      {"AE off setpoint 0", with([](auto& s) { s.ae_enabled = false, s.ae_setpoint = 0; }), true},
      {"AE off setpoint 255", with([](auto& s) { s.ae_enabled = false, s.ae_setpoint = 255; }), true},
      {"clamped true is ignored", with([](auto& s) { s.clamped = true; }), true},
  };
  // Every case first stores shutter 4321; after a refusal a read still shows 4321, which proves
  // the bad request never reached the camera.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value on the camera shows whether a refused request reached it.
    ExposureSettingsDto marker = valid_exposure();
    marker.shutter_us = 4321;
    ASSERT_TRUE(apply_device_exposure(*state, {kCam, marker}).ok());

    auto result = apply_device_exposure(*state, {kCam, c.settings});
    auto now = read_device_exposure(*state, kCam);
    ASSERT_TRUE(now.ok());
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << result.error().raw;
      // clamped is output only: a request with clamped true is accepted, and the read-back answers
      // false.
      ExposureSettingsDto want = c.settings;
      want.clamped = false;
      EXPECT_EQ(result.value(), want);  // read back unchanged, setpoint 0 with AE off included
      EXPECT_EQ(now.value(), want);
    } else {
      ASSERT_FALSE(result.ok());
      const auto& e = result.error();
      EXPECT_EQ(e.code, "CONTROL_INVALID_SETTINGS");
      EXPECT_EQ(e.raw, kExposureRangeText);
      EXPECT_EQ(e.message_key, "errors.exposureApplyFailed");
      EXPECT_EQ(e.subsystem, core::ErrorSubsystem::Control);
      EXPECT_FALSE(e.retryable);
      EXPECT_FALSE(e.action_key.has_value());
      EXPECT_EQ(now.value().shutter_us, 4321u);
    }
  }
}

// Range checks come before the SDK lock: bad exposure (shutter 1) and a bad filter (confidence
// 2.0) are refused as invalid settings, and only the valid request reaches the poisoned lock.
TEST_F(Controls, InvalidSettingsAreRefusedEvenWithThePoisonedLock) {
  // Without a context: one behind a poisoned lock could never be closed.
  state = std::make_shared<core::NativeState>(core::SdkState{});
  test::poison(state->sdk);
  ExposureSettingsDto bad = valid_exposure();
  bad.shutter_us = 1;
  EXPECT_EQ(apply_device_exposure(*state, {kCam, bad}).error().code, "CONTROL_INVALID_SETTINGS");
  DeviceDepthFilterSettingsDto bad_filter{2.0f, 0, 0, 0};
  EXPECT_EQ(apply_device_depth_filters(*state, {kCam, bad_filter}).error().code, "CONTROL_INVALID_SETTINGS");
  EXPECT_EQ(apply_device_exposure(*state, {kCam, valid_exposure()}).error().code, "CONTROL_STATE_FAILED");
}

// The camera's own values are pulled into range on read and flagged clamped. For example, shutter
// 20 reads as 30 and setpoint 255 reads as 254, while again 0 or shutter 0 make the read fail.
TEST_F(Controls, ReadingClampsWhatTheCameraReports) {
  struct Case {
    std::string exposure_toml;
    bool ok;
    std::uint32_t shutter;
    std::uint8_t setpoint;
    bool clamped;
    std::string error;
  };
  // Fields not set in the TOML keep the simulator's values, which is why untouched rows show
  // shutter 8000 or setpoint 128. Setpoint 0 with AE off is not clamped.
  const Case cases[] = {
      {"shutter_us = 20", true, 30, 128, true, ""},
      {"shutter_us = 9000", true, 9000, 128, false, ""},
      {"ae_setpoint = 0", true, 8000, 1, true, ""},
      {"ae_enabled = 0\nae_setpoint = 0", true, 8000, 0, false, ""},
      {"ae_setpoint = 255", true, 8000, 254, true, ""},
      {"again_x100 = 0", false, 0, 0, false, "SDK returned an invalid exposure configuration"},
      {"shutter_us = 0", false, 0, 0, false, "SDK returned an invalid exposure configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exposure_toml);
    // A fresh camera TOML and state for each case; the state is reset at the end of the loop.
    attach("[exposure]\n" + c.exposure_toml + "\n");
    auto result = read_device_exposure(*state, kCam);
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result.value().shutter_us, c.shutter);
      EXPECT_EQ(result.value().ae_setpoint, c.setpoint);
      EXPECT_EQ(result.value().clamped, c.clamped);
    } else {
      EXPECT_EQ(result.error().code, "CONTROL_READ_FAILED");
      EXPECT_EQ(result.error().message_key, "errors.exposureReadFailed");
      EXPECT_EQ(result.error().raw, c.error);
    }
    state.reset();
  }
}

// The simulator stores the shutter one microsecond higher (10001 instead of 10000), and the
// comparison after the write reports this as a mismatch.
TEST_F(Controls, AcameraThatStoresSomethingElseIsAMismatch) {
  attach("[control_faults]\nshutter_offset_us = 1\n");
  auto result = apply_device_exposure(*state, {kCam, valid_exposure()});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "CONTROL_APPLY_MISMATCH");
  EXPECT_EQ(result.error().raw, "device exposure readback does not match the requested configuration");
  EXPECT_EQ(result.error().message_key, "errors.exposureApplyFailed");
  // Nothing is rolled back: the camera keeps what it accepted.
  EXPECT_EQ(read_device_exposure(*state, kCam).value().shutter_us, 10001u);
}

// The serial lookup and connection failures are shared by both controls; a fault in the exposure
// read alone leaves the depth filter readable.
TEST_F(Controls, SequenceFailuresOfBothControls) {
  struct Case {
    const char* name;
    std::string toml;  // of kCam
    bool unplug;       // the camera leaves after the context listed it
    std::string serial;
    std::string code;
    std::string exposure_raw;
    std::string filter_raw;  // empty: the depth filter reads fine
  };
  const std::string absent = "SDK device serial ORX00000000000000FF is not present";
  // Lowercasing the serial is enough to miss it: the lookup is case-sensitive, and the message
  // repeats the serial as it was given.
  const std::string lower = "SDK device serial orx00000000000000c1 is not present";
  const std::string gone = "device " + kCam + " is not connected";
  const Case cases[] = {
      {"unknown serial", "", false, "ORX00000000000000FF", "CONTROL_UNAVAILABLE", absent, absent},
      {"serial in other case", "", false, "orx00000000000000c1", "CONTROL_UNAVAILABLE", lower, lower},
      {"no vendor controls", "vendor_controls = false\n", false, kCam, "CONTROL_READ_FAILED",
       "runtime exposure control is not implemented by the Windows backend yet",
       "runtime depth-filter control is not implemented by the Windows backend yet"},
      {"unplugged since the listing", "", true, kCam, "CONTROL_READ_FAILED", gone, gone},
      {"refused exposure read", "[control_faults]\nexposure_read_error = \"vendor request stalled\"\n", false, kCam,
       "CONTROL_READ_FAILED", "vendor request stalled", ""},
  };
  // The two controls use different message keys for read failures, but CONTROL_UNAVAILABLE maps to
  // errors.controlUnavailable for both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    attach(c.toml);
    if (c.unplug) cameras.unplug(kCam);
    auto read = read_device_exposure(*state, c.serial);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, c.code);
    EXPECT_EQ(read.error().raw, c.exposure_raw);
    EXPECT_EQ(read.error().message_key,
              c.code == "CONTROL_UNAVAILABLE" ? "errors.controlUnavailable" : "errors.exposureReadFailed");
    // An empty filter_raw marks the case whose fault touches only exposure reads.
    auto filters = get_device_depth_filters(*state, c.serial);
    if (c.filter_raw.empty()) {
      EXPECT_TRUE(filters.ok());
    } else {
      ASSERT_FALSE(filters.ok());
      EXPECT_EQ(filters.error().code, c.code);
      EXPECT_EQ(filters.error().raw, c.filter_raw);
      EXPECT_EQ(filters.error().message_key,
                c.code == "CONTROL_UNAVAILABLE" ? "errors.controlUnavailable" : "errors.controlReadFailed");
    }
    // Resets the state and unplugs kCam so the next case's attach starts from an empty camera set.
    state.reset();
    cameras.unplug(kCam);
  }
}

// A library that failed to start gives CONTROL_UNAVAILABLE with its own start-up text; a state
// with no SDK says it is unavailable.
TEST_F(Controls, WithoutALibraryOrWithItsLockPoisoned) {
  auto failed = test::make_failed_state("Media Foundation start-up failed");
  auto read = read_device_exposure(*failed, kCam);
  EXPECT_EQ(read.error().code, "CONTROL_UNAVAILABLE");
  EXPECT_EQ(read.error().raw, "Media Foundation start-up failed");
  auto none = std::make_shared<core::NativeState>(core::SdkState{});
  EXPECT_EQ(get_device_depth_filters(*none, kCam).error().raw, "camera SDK is unavailable");

  // A poisoned lock gives CONTROL_STATE_FAILED with the apply message key, even on this read.
  state = std::make_shared<core::NativeState>(core::SdkState{});
  test::poison(state->sdk);
  auto poisoned = get_device_depth_filters(*state, kCam);
  EXPECT_EQ(poisoned.error().code, "CONTROL_STATE_FAILED");
  EXPECT_EQ(poisoned.error().message_key, "errors.controlApplyFailed");
  EXPECT_EQ(poisoned.error().raw, "poisoned lock: another task failed inside");
}

// When the camera refuses a write, the error is CONTROL_APPLY_FAILED and the camera's own text
// becomes raw.
TEST_F(Controls, RefusedWritesAreApplyFailures) {
  attach(
      "[control_faults]\nexposure_write_error = \"exposure write NAKed\"\n"
      "depth_filter_write_error = \"filter write NAKed\"\n");
  auto exposure = apply_device_exposure(*state, {kCam, valid_exposure()});
  EXPECT_EQ(exposure.error().code, "CONTROL_APPLY_FAILED");
  EXPECT_EQ(exposure.error().raw, "exposure write NAKed");
  auto filter = apply_device_depth_filters(*state, {kCam, {0.4f, 100, 2000, 16}});
  EXPECT_EQ(filter.error().code, "CONTROL_APPLY_FAILED");
  EXPECT_EQ(filter.error().message_key, "errors.controlApplyFailed");
  EXPECT_EQ(filter.error().raw, "filter write NAKed");
}

// Goes through the same JSON decoder that requests use, so numbers such as 1e39 are narrowed
// exactly as they would be from the front end.
DeviceDepthFilterSettingsDto decoded(const char* json) {
  return decode_depth_filter_settings(nlohmann::json::parse(json));
}

// Confidence must be within 0..1, and the depths must be non-negative and finite as floats.
// 1.0000001 is above 1 by less than one float step, yet it is still refused, and 1e39 is beyond
// the largest float.
TEST_F(Controls, DepthFilterBoundaries) {
  attach();
  struct Case {
    const char* json;
    std::optional<std::string_view> refusal;
  };
  // The depth-order check applies only when the maximum is nonzero: min 800 with max 500 is
  // refused, but min 800 with max 0 passes. A maximum of -0.0 passes and keeps its sign.
  const Case cases[] = {
      {R"({"confidenceThreshold":1.0,"minimumDepthMm":100,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})", {}},
      {R"({"confidenceThreshold":0,"minimumDepthMm":0,"maximumDepthMm":0,"spatialFilterDeltaQ4":65535})", {}},
      {R"({"confidenceThreshold":1.0000001,"minimumDepthMm":100,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})",
       kConfidenceText},
      {R"({"confidenceThreshold":1e39,"minimumDepthMm":100,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})",
       kConfidenceText},
      {R"({"confidenceThreshold":-0.1,"minimumDepthMm":100,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})",
       kConfidenceText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":-1,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})",
       kMinimumDepthText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":1e39,"maximumDepthMm":2000,"spatialFilterDeltaQ4":8})",
       kMinimumDepthText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":100,"maximumDepthMm":-5,"spatialFilterDeltaQ4":8})",
       kMaximumDepthText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":100,"maximumDepthMm":-1e39,"spatialFilterDeltaQ4":8})",
       kMaximumDepthText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":100,"maximumDepthMm":-0.0,"spatialFilterDeltaQ4":8})", {}},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":800,"maximumDepthMm":500,"spatialFilterDeltaQ4":8})",
       kDepthOrderText},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":800,"maximumDepthMm":0,"spatialFilterDeltaQ4":8})", {}},
      {R"({"confidenceThreshold":0.5,"minimumDepthMm":0,"maximumDepthMm":500,"spatialFilterDeltaQ4":8})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const DeviceDepthFilterSettingsDto sent = decoded(c.json);
    auto result = apply_device_depth_filters(*state, {kCam, sent});
    if (!c.refusal) {
      ASSERT_TRUE(result.ok()) << result.error().raw;
      const auto& back = result.value();
      EXPECT_EQ(back.confidence_threshold, sent.confidence_threshold);
      EXPECT_EQ(std::signbit(back.maximum_depth_mm), std::signbit(sent.maximum_depth_mm));  // -0 sent as -0
      EXPECT_EQ(back.spatial_filter_delta_q4, sent.spatial_filter_delta_q4);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, "CONTROL_INVALID_SETTINGS");
      EXPECT_EQ(result.error().raw, *c.refusal);
    }
  }
}

// The confidence read-back may differ from the request by one float step either way; three steps,
// or half a millimetre on the minimum depth, is a mismatch.
TEST_F(Controls, DepthFilterReadBackTolerance) {
  struct Case {
    const char* faults;
    bool ok;
  };
  const Case cases[] = {
      {"confidence_threshold_ulps = 1", true},
      {"confidence_threshold_ulps = -1", true},
      {"confidence_threshold_ulps = 3", false},
      {"minimum_depth_offset_mm = 0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    attach(std::string("[control_faults]\n") + c.faults + "\n");
    // The applied values are 0.75, 300, 4000 and 16, so any nonzero ulp fault makes the answered
    // confidence differ from 0.75.
    auto result = apply_device_depth_filters(*state, {kCam, {0.75f, 300, 4000, 16}});
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << result.error().raw;
      EXPECT_NE(result.value().confidence_threshold, 0.75f);  // the camera's value is answered
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, "CONTROL_APPLY_MISMATCH");
      EXPECT_EQ(result.error().raw, "device depth-filter readback does not match the requested configuration");
    }
    state.reset();
  }
}

// The reply writes each float with the shortest text that reads back to the same float. Whole
// numbers keep .0, exponents are written as e+38, and infinity or NaN become null.
TEST_F(Controls, DepthFilterRepliesUseTheShortestFloatText) {
  attach("[depth_filter]\nconfidence_threshold = 0.1\nminimum_depth_mm = 0.2\nmaximum_depth_mm = 1500.0\n");
  auto read = get_device_depth_filters(*state, kCam);
  ASSERT_TRUE(read.ok()) << read.error().raw;
  // spatialFilterDeltaQ4 is not set in the TOML, so 32 is the simulator's own value.
  EXPECT_EQ(depth_filter_settings_json(read.value()).dump(),
            R"({"confidenceThreshold":0.1,"minimumDepthMm":0.2,"maximumDepthMm":1500.0,"spatialFilterDeltaQ4":32})");
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {{0.1f, "0.1"},
                        {1.0f, "1.0"},
                        {16777216.0f, "16777216.0"},
                        {3.4028235e38f, "3.4028235e+38"},
                        {1e-45f, "1e-45"},
                        {std::numeric_limits<float>::infinity(), "null"},
                        {std::nanf(""), "null"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_f32_json(c.value).dump(), c.text) << c.text;
}

// Decoding alone is tested. The exposure settings may be a 6- or 7-element array or an object that
// ignores unknown keys. Wrong lengths, a missing field or serial, setpoint 256, a negative
// shutter, gains above 65535 and a quoted number all throw DecodeError.
TEST(ControlRequests, StrictForms) {
  using Json = nlohmann::json;
  struct Case {
    const char* json;
    bool exposure;  // else depth filter
    bool ok;
  };
  const Case cases[] = {
      {R"({"serial":"X","settings":[true,1,30,100,100,100]})", true, true},
      {R"({"serial":"X","settings":[true,1,30,100,100,100,true]})", true, true},
      {R"(["X",{"aeEnabled":true,"aeSetpoint":1,"shutterUs":30,"againX100":100,"dgainX100":100,"ispgainX100":100,"other":1}])",
       true, true},
      {R"({"serial":"X","settings":[true,1,30,100,100]})", true, false},
      {R"({"serial":"X","settings":[true,256,30,100,100,100]})", true, false},
      {R"({"serial":"X","settings":[true,1,-1,100,100,100]})", true, false},
      {R"({"serial":"X","settings":[true,1,30,65536,100,100]})", true, false},
      {R"({"serial":"X","settings":{"aeEnabled":true,"aeSetpoint":1,"shutterUs":30,"againX100":100,"dgainX100":100}})",
       true, false},
      {R"(["X",[true,1,30,100,100,100],3])", true, false},
      {R"({"settings":[true,1,30,100,100,100]})", true, false},
      {R"({"serial":"X","settings":[0.5,0,0,8]})", false, true},
      {R"(["X",[0.5,0,0,8]])", false, true},
      {R"(["X",[0.5,0,0,8],1])", false, false},
      {R"({"serial":"X","settings":[0.5,0,0]})", false, false},
      {R"({"serial":"X","settings":[0.5,0,0,65536]})", false, false},
      {R"({"serial":"X","settings":["0.5",0,0,8]})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Json value = Json::parse(c.json);
    // The decoded value is discarded; only whether DecodeError is thrown counts.
    auto run = [&] {
      if (c.exposure) {
        (void)decode_apply_exposure_request(value);
      } else {
        (void)decode_apply_depth_filters_request(value);
      }
    };
    if (c.ok) {
      EXPECT_NO_THROW(run());
    } else {
      EXPECT_THROW(run(), host::DecodeError);
    }
  }
}

}  // namespace
}  // namespace orx::device_commands
