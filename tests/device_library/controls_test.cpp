// Profiles, native profiles, intrinsics and runtime controls: every value check runs before the
// backend, cameras without vendor controls answer UNSUPPORTED with their texts, and records are
// never written on failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "device_controls.h"
#include "device_record.h"
#include "orx.h"
#include "support/fixtures/simulated_cameras.h"

namespace {

// Builds a record with every byte zero, then sets the size word and ABI version 1. Passing a
// smaller size lets a test fake a short record.
template <typename Record>
Record blank(uint32_t size = sizeof(Record)) {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.size = size;
  record.version = 1;
  return record;
}

// A configuration that passes every exposure check, with AE off and each gain at its lowest
// allowed value of 100. Each case below changes fields from here.
orx_exposure_config valid_exposure() {
  auto c = blank<orx_exposure_config>();
  c.ae_enabled = 0;
  c.ae_setpoint = 0;
  c.shutter_us = 5000;
  c.again_x100 = 100;
  c.dgain_x100 = 100;
  c.ispgain_x100 = 100;
  return c;
}

// A filter that passes every check; the cases below change one or two fields at a time.
orx_depth_filter_config valid_depth_filter() {
  auto c = blank<orx_depth_filter_config>();
  c.confidence_threshold = 0.25f;
  c.minimum_depth_mm = 200.0f;
  c.maximum_depth_mm = 4000.0f;
  c.spatial_filter_delta_q4 = 0xFFFF;  // passed on unchecked
  return c;
}

// The rule as tested: ae_enabled is 0 or 1, shutter 30..28000 us, again 100..198, dgain 100..800,
// ispgain 100..1600, reserved fields zero, version 1, and a size word of 24 or more (23 is
// refused, 32 accepted). The setpoint must be 1..254 while AE is on and may be 0 while it is off.
TEST(ExposureValidation, BoundsAndSetpointRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  (void)nan;
  const struct {
    const char* what;
    std::function<void(orx_exposure_config&)> change;
    bool valid;
  } cases[] = {
      {"as is", [](auto&) {}, true},
      {"AE off, setpoint 0",
       [](auto& c) {
         c.ae_enabled = 0;
         c.ae_setpoint = 0;
       },
       true},
      {"AE on, setpoint 0",
       [](auto& c) {
         c.ae_enabled = 1;
         c.ae_setpoint = 0;
       },
       false},
      {"AE on, setpoint 255",
       [](auto& c) {
         c.ae_enabled = 1;
         c.ae_setpoint = 255;
       },
       false},
      {"AE on, setpoint 1",
       [](auto& c) {
         c.ae_enabled = 1;
         c.ae_setpoint = 1;
       },
       true},
      {"AE on, setpoint 254",
       [](auto& c) {
         c.ae_enabled = 1;
         c.ae_setpoint = 254;
       },
       true},
      {"ae_enabled 2", [](auto& c) { c.ae_enabled = 2; }, false},
      {"shutter 29", [](auto& c) { c.shutter_us = 29; }, false},
      {"shutter 30", [](auto& c) { c.shutter_us = 30; }, true},
      {"shutter 28000", [](auto& c) { c.shutter_us = 28000; }, true},
      {"shutter 28001", [](auto& c) { c.shutter_us = 28001; }, false},
      {"again 99", [](auto& c) { c.again_x100 = 99; }, false},
      {"again 198", [](auto& c) { c.again_x100 = 198; }, true},
      {"again 199", [](auto& c) { c.again_x100 = 199; }, false},
      {"dgain 800", [](auto& c) { c.dgain_x100 = 800; }, true},
      {"dgain 801", [](auto& c) { c.dgain_x100 = 801; }, false},
      {"dgain 99", [](auto& c) { c.dgain_x100 = 99; }, false},
      {"ispgain 1600", [](auto& c) { c.ispgain_x100 = 1600; }, true},
      {"ispgain 1601", [](auto& c) { c.ispgain_x100 = 1601; }, false},
      {"reserved0", [](auto& c) { c.reserved0 = 1; }, false},
      {"reserved1", [](auto& c) { c.reserved1 = 1; }, false},
      {"size 23", [](auto& c) { c.size = 23; }, false},
      {"size 32", [](auto& c) { c.size = 32; }, true},
      {"version 2", [](auto& c) { c.version = 2; }, false},
  };
  // Each case starts from a fresh valid config, so a failure points at the field it changed.
  for (const auto& c : cases) {
    orx_exposure_config config = valid_exposure();
    c.change(config);
    EXPECT_EQ(orx::exposure_config_valid(config), c.valid) << c.what;
  }
}

// The threshold lies in 0..1 inclusive, and depths are finite and non-negative. A maximum of 0
// means no upper bound; otherwise the minimum may equal the maximum but not exceed it.
TEST(DepthFilterValidation, FiniteRangesWithOpenBounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    std::function<void(orx_depth_filter_config&)> change;
    bool valid;
  } cases[] = {
      {"as is", [](auto&) {}, true},
      {"min 500, max 0 (open)",
       [](auto& c) {
         c.minimum_depth_mm = 500;
         c.maximum_depth_mm = 0;
       },
       true},
      {"min 0, max 400",
       [](auto& c) {
         c.minimum_depth_mm = 0;
         c.maximum_depth_mm = 400;
       },
       true},
      {"min 500, max 400",
       [](auto& c) {
         c.minimum_depth_mm = 500;
         c.maximum_depth_mm = 400;
       },
       false},
      {"min equals max",
       [](auto& c) {
         c.minimum_depth_mm = 500;
         c.maximum_depth_mm = 500;
       },
       true},
      {"NaN threshold", [=](auto& c) { c.confidence_threshold = nan; }, false},
      {"threshold 1.0", [](auto& c) { c.confidence_threshold = 1.0f; }, true},
      {"threshold 0", [](auto& c) { c.confidence_threshold = 0.0f; }, true},
      {"threshold above 1", [](auto& c) { c.confidence_threshold = 1.0001f; }, false},
      {"negative threshold", [](auto& c) { c.confidence_threshold = -0.1f; }, false},
      {"negative minimum", [](auto& c) { c.minimum_depth_mm = -1; }, false},
      {"infinite maximum", [=](auto& c) { c.maximum_depth_mm = inf; }, false},
      {"NaN minimum", [=](auto& c) { c.minimum_depth_mm = nan; }, false},
      {"reserved", [](auto& c) { c.reserved = 1; }, false},
      {"size 20", [](auto& c) { c.size = 20; }, false},
      {"version 0", [](auto& c) { c.version = 0; }, false},
  };
  for (const auto& c : cases) {
    orx_depth_filter_config config = valid_depth_filter();
    c.change(config);
    EXPECT_EQ(orx::depth_filter_config_valid(config), c.valid) << c.what;
  }
}

// The two switches accept only 0 or 1; reserved must be 0, the size word at least 12, and the
// version 1.
TEST(IlluminationValidation, SwitchesAreZeroOrOne) {
  const struct {
    uint8_t projector, flood;
    uint16_t reserved;
    uint32_t size, version;
    bool valid;
  } cases[] = {
      {0, 0, 0, 12, 1, true},  {1, 1, 0, 12, 1, true},  {2, 0, 0, 12, 1, false}, {0, 2, 0, 12, 1, false},
      {0, 0, 1, 12, 1, false}, {0, 0, 0, 11, 1, false}, {0, 0, 0, 12, 2, false},
  };
  for (const auto& c : cases) {
    // The size comes from the case, so a size of 11 makes a record that claims to be one byte
    // short.
    orx_illumination request = blank<orx_illumination>(c.size);
    request.version = c.version;
    request.projector_on = c.projector;
    request.flood_on = c.flood;
    request.reserved = c.reserved;
    EXPECT_EQ(orx::illumination_valid(request), c.valid);
  }
}

// A device handle opened on a simulated camera with the given description.
class DeviceFixture : public ::testing::Test {
 protected:
  // Each test plugs one camera into it before creating the context, so the context finds the
  // camera when it is created.
  orx::test::SimCameras sim;
  orx_context* context = nullptr;
  orx_device* device = nullptr;

  // Plugs the camera first, then creates the context and opens the camera by serial. An ASSERT
  // failure here returns from open only, not from the calling test.
  void open(const std::string& toml) {
    sim.plug("ORX00000000000000D1", toml);
    ASSERT_EQ(orx_context_create(&context), ORX_STATUS_OK) << orx_get_last_error();
    ASSERT_EQ(orx_context_open_device_by_serial(context, "ORX00000000000000D1", &device), ORX_STATUS_OK)
        << orx_get_last_error();
  }
  // Releases the handle before destroying the context that produced it.
  void TearDown() override {
    orx_device_release(device);
    orx_context_destroy(context);
  }
};

TEST_F(DeviceFixture, ProfilesFollowTheStreamList) {
  // An empty description gives the default camera: three profiles, depth first, then left IR and
  // right IR.
  open("");
  ASSERT_EQ(orx_device_get_profile_count(device), 3u);
  // A null device counts as zero profiles rather than reporting an error.
  EXPECT_EQ(orx_device_get_profile_count(nullptr), 0u);
  const uint32_t kinds[] = {ORX_STREAM_KIND_DEPTH, ORX_STREAM_KIND_LEFT_IR, ORX_STREAM_KIND_RIGHT_IR};
  for (size_t i = 0; i < 3; ++i) {
    auto profile = blank<orx_stream_profile>();
    ASSERT_EQ(orx_device_get_profile(device, i, &profile), ORX_STATUS_OK);
    EXPECT_EQ(profile.stream_kind, kinds[i]);
  }
  auto profile = blank<orx_stream_profile>();
  EXPECT_EQ(orx_device_get_profile(device, 3, &profile), ORX_STATUS_NOT_FOUND);
  EXPECT_STREQ(orx_get_last_error(), "stream profile index is outside the current device");
  // A null device is NOT_FOUND here, while a malformed output record is INVALID_ARGUMENT.
  EXPECT_EQ(orx_device_get_profile(nullptr, 0, &profile), ORX_STATUS_NOT_FOUND);
  profile.version = 2;
  EXPECT_EQ(orx_device_get_profile(device, 0, &profile), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "output structure is null, too small, or uses an unsupported ABI version");

  // The size word is set to 124; the next test checks that the call leaves it unchanged.
  auto native = blank<orx_native_profile>(124);
  ASSERT_EQ(orx_device_get_native_profile(device, 1, &native), ORX_STATUS_OK);
  EXPECT_EQ(native.native_value, 1u);
  EXPECT_EQ(native.flags, 0u);  // the MJPEG streams do not set the compressed bit
  EXPECT_STREQ(native.native_format, "");
  EXPECT_EQ(orx_device_get_native_profile(device, 3, &native), ORX_STATUS_NOT_FOUND);
  EXPECT_STREQ(orx_get_last_error(), "native profile index is outside the current device");
  EXPECT_EQ(orx_device_get_native_profile(device, 0, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "native profile output is null, too small, or uses an unsupported ABI version");
}

// Format text is cut to 39 characters and the description to 63, each with its terminator, and the
// compressed flag passes through as given.
TEST(NativeProfile, LongFormatTextIsCutTo39Bytes) {
  orx::StreamEntry entry;
  entry.profile = blank<orx_stream_profile>();
  entry.native_format = std::string(60, 'f');
  entry.native_description = std::string(100, 'd');
  entry.native_flags = ORX_NATIVE_PROFILE_FLAG_COMPRESSED;
  // Built straight from an empty record, with no context or simulated camera; the single stream
  // pushed below becomes index 0.
  orx_device device{orx::DeviceRecord{}};
  device.record.streams.push_back(entry);
  auto native = blank<orx_native_profile>(124);
  ASSERT_EQ(orx_device_get_native_profile(&device, 0, &native), ORX_STATUS_OK);
  EXPECT_EQ(std::strlen(native.native_format), 39u);
  EXPECT_EQ(std::strlen(native.description), 63u);
  EXPECT_EQ(native.flags, ORX_NATIVE_PROFILE_FLAG_COMPRESSED);
  EXPECT_EQ(native.size, 124u);
}

TEST_F(DeviceFixture, IntrinsicsComeFromTheVendorChannel) {
  // Values under [intrinsics] in the camera description come back unchanged as fx, fy, cx and cy.
  open("[intrinsics]\nfx = 400.5\nfy = 401.0\ncx = 320.0\ncy = 190.0\n");
  auto intrinsics = blank<orx_intrinsics>();
  ASSERT_EQ(orx_device_get_intrinsics(device, 0, &intrinsics), ORX_STATUS_OK) << orx_get_last_error();
  EXPECT_EQ(intrinsics.width, 640u);
  EXPECT_EQ(intrinsics.height, 384u);
  EXPECT_FLOAT_EQ(intrinsics.fx, 400.5f);
  EXPECT_FLOAT_EQ(intrinsics.fy, 401.0f);
  EXPECT_FLOAT_EQ(intrinsics.cx, 320.0f);
  EXPECT_FLOAT_EQ(intrinsics.cy, 190.0f);
  // Index 1 reports its own size: 480 rows, against 384 for the depth profile.
  ASSERT_EQ(orx_device_get_intrinsics(device, 1, &intrinsics), ORX_STATUS_OK);
  EXPECT_EQ(intrinsics.height, 480u);

  EXPECT_EQ(orx_device_get_intrinsics(device, 3, &intrinsics), ORX_STATUS_NOT_FOUND);
  EXPECT_STREQ(orx_get_last_error(), "profile index is outside the current device");
  // 31 bytes is one short of the 32 the call accepts, so it is refused.
  intrinsics.size = 31;
  EXPECT_EQ(orx_device_get_intrinsics(device, 0, &intrinsics), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "intrinsics output is null, too small, or uses an unsupported ABI version");
}

// Exposure and filter settings belong to the camera, not to the handle that set them.
TEST_F(DeviceFixture, ControlsRoundTripAndStayWithTheCamera) {
  open("");
  orx_exposure_config wanted = valid_exposure();
  wanted.ae_enabled = 1;
  wanted.ae_setpoint = 77;
  wanted.shutter_us = 12345;
  ASSERT_EQ(orx_device_set_exposure(device, &wanted), ORX_STATUS_OK) << orx_get_last_error();
  orx_depth_filter_config filter = valid_depth_filter();
  ASSERT_EQ(orx_device_set_depth_filter(device, &filter), ORX_STATUS_OK) << orx_get_last_error();

  // A second handle on the same camera reads what the first one set.
  orx_device* other = nullptr;
  ASSERT_EQ(orx_context_open_device(context, 0, &other), ORX_STATUS_OK);
  // A 40-byte caller record filled with 0xEE. The library writes only the first 24 bytes and keeps
  // the caller's size word of 40, as the checks below show.
  alignas(8) unsigned char buffer[40];
  std::memset(buffer, 0xEE, sizeof buffer);
  auto* read_back = reinterpret_cast<orx_exposure_config*>(buffer);
  read_back->size = 40;
  read_back->version = 1;
  ASSERT_EQ(orx_device_get_exposure(other, read_back), ORX_STATUS_OK) << orx_get_last_error();
  EXPECT_EQ(read_back->size, 40u);
  EXPECT_EQ(read_back->ae_setpoint, 77);
  EXPECT_EQ(read_back->shutter_us, 12345u);
  for (size_t i = 24; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE);
  auto filter_back = blank<orx_depth_filter_config>();
  ASSERT_EQ(orx_device_get_depth_filter(other, &filter_back), ORX_STATUS_OK);
  EXPECT_FLOAT_EQ(filter_back.maximum_depth_mm, 4000.0f);
  // 0xFFFF comes back exactly as it was set.
  EXPECT_EQ(filter_back.spatial_filter_delta_q4, 0xFFFF);
  orx_device_release(other);
}

TEST_F(DeviceFixture, InvalidValuesAreRefusedBeforeTheBackend) {
  // The camera has no vendor controls, so a request that got past the checks would read UNSUPPORTED.
  open("vendor_controls = false\n");
  orx_exposure_config exposure = valid_exposure();
  exposure.shutter_us = 28001;
  EXPECT_EQ(orx_device_set_exposure(device, &exposure), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(),
               "exposure configuration is invalid: ae_enabled 0/1, shutter 30..28000 us, again 100..198, dgain "
               "100..800, ispgain 100..1600, setpoint 1..254 when AE is on");
  // A null device is INVALID_ARGUMENT for setters, unlike the NOT_FOUND that profile getters
  // return.
  EXPECT_EQ(orx_device_set_exposure(nullptr, &exposure), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(orx_device_set_exposure(device, nullptr), ORX_STATUS_INVALID_ARGUMENT);

  orx_depth_filter_config filter = valid_depth_filter();
  filter.minimum_depth_mm = 500;
  filter.maximum_depth_mm = 400;
  EXPECT_EQ(orx_device_set_depth_filter(device, &filter), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "depth filter configuration is invalid");

  orx_illumination light = blank<orx_illumination>();
  light.flood_on = 3;
  EXPECT_EQ(orx_device_set_illumination(device, &light), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "illumination request is null, malformed, or has a switch outside 0/1");

  // 20 bytes is below the 24-byte exposure record, so the call is refused before the camera is
  // asked.
  auto exposure_out = blank<orx_exposure_config>(20);
  EXPECT_EQ(orx_device_get_exposure(device, &exposure_out), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "exposure config output is null, too small, or uses an unsupported ABI version");
  EXPECT_EQ(orx_device_get_temperature(device, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "temperature output is null, too small, or uses an unsupported ABI version");
}

// Each control on a camera without vendor controls: UNSUPPORTED with its own text, record untouched.
TEST_F(DeviceFixture, CameraWithoutVendorControlsAnswersUnsupported) {
  open("vendor_controls = false\n");
  // Each case writes its size and version into the first 8 bytes and 0x77 everywhere else.
  // untouched() checks that every byte from offset 8 on still holds 0x77 after the call.
  alignas(8) unsigned char buffer[64];
  const auto untouched = [&] {
    for (size_t i = 8; i < sizeof buffer; ++i) {
      if (buffer[i] != 0x77) return false;
    }
    return true;
  };
  // Refills the whole buffer on every call, so one case's writes cannot carry into the next. It
  // returns the buffer for the getters to cast.
  const auto prepare = [&](uint32_t size) {
    std::memset(buffer, 0x77, sizeof buffer);
    std::memcpy(buffer, &size, 4);
    const uint32_t version = 1;
    std::memcpy(buffer + 4, &version, 4);
    return static_cast<void*>(buffer);
  };
  const orx_exposure_config exposure = valid_exposure();
  const orx_depth_filter_config filter = valid_depth_filter();
  const orx_illumination light = blank<orx_illumination>();
  const struct {
    const char* what;
    std::function<orx_status()> call;
    const char* message;
  } cases[] = {
      {"intrinsics", [&] { return orx_device_get_intrinsics(device, 0, static_cast<orx_intrinsics*>(prepare(32))); },
       "device calibration control is not implemented by the Windows backend yet"},
      {"get depth filter",
       [&] { return orx_device_get_depth_filter(device, static_cast<orx_depth_filter_config*>(prepare(24))); },
       "runtime depth-filter control is not implemented by the Windows backend yet"},
      {"set depth filter",
       [&] {
         // The setters read their own const input records; prepare(0) only resets the buffer so
         // untouched() still applies.
         prepare(0);
         return orx_device_set_depth_filter(device, &filter);
       },
       "runtime depth-filter control is not implemented by the Windows backend yet"},
      {"get exposure", [&] { return orx_device_get_exposure(device, static_cast<orx_exposure_config*>(prepare(24))); },
       "runtime exposure control is not implemented by the Windows backend yet"},
      {"set exposure",
       [&] {
         prepare(0);
         return orx_device_set_exposure(device, &exposure);
       },
       "runtime exposure control is not implemented by the Windows backend yet"},
      {"firmware", [&] { return orx_device_get_firmware_info(device, static_cast<orx_firmware_info*>(prepare(40))); },
       "firmware info is not implemented by the Windows backend yet"},
      {"clock", [&] { return orx_device_get_clock(device, static_cast<orx_device_clock*>(prepare(40))); },
       "device clock is not implemented by the Windows backend yet"},
      {"temperature", [&] { return orx_device_get_temperature(device, static_cast<orx_temperature*>(prepare(16))); },
       "SoC temperature is not supported by this backend"},
      {"imu", [&] { return orx_device_get_imu_sample(device, static_cast<orx_imu_sample*>(prepare(32))); },
       "IMU sampling is not implemented by the Windows backend yet"},
      {"get illumination",
       [&] { return orx_device_get_illumination(device, static_cast<orx_illumination*>(prepare(12))); },
       "illumination control is not implemented by the Windows backend yet"},
      {"set illumination",
       [&] {
         prepare(0);
         return orx_device_set_illumination(device, &light);
       },
       "illumination control is not implemented by the Windows backend yet"},
  };
  // For every case the status, the exact text and the untouched buffer are all checked.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), ORX_STATUS_UNSUPPORTED) << c.what;
    EXPECT_STREQ(orx_get_last_error(), c.message) << c.what;
    EXPECT_TRUE(untouched()) << c.what;
  }
}

// A device with only IR MJPEG streams and no Depth16 profile. Every control then answers
// UNSUPPORTED with "device has no Depth16 profile for " followed by the control's name.
TEST(Controls, DeviceWithoutDepth16ProfileNamesTheControl) {
  orx_device device{orx::DeviceRecord{}};
  for (uint32_t kind : {ORX_STREAM_KIND_LEFT_IR, ORX_STREAM_KIND_RIGHT_IR}) {
    orx::StreamEntry entry;
    entry.profile = blank<orx_stream_profile>();
    entry.profile.stream_kind = kind;
    entry.profile.pixel_format = ORX_PIXEL_FORMAT_MJPEG_GRAY8;
    device.record.streams.push_back(entry);
  }
  // The outputs are blank but well-formed, and the setters get valid inputs. The argument checks
  // therefore pass, and the missing Depth16 profile is what gets reported.
  auto exposure = blank<orx_exposure_config>();
  auto filter = blank<orx_depth_filter_config>();
  auto firmware = blank<orx_firmware_info>();
  auto clock = blank<orx_device_clock>();
  auto temperature = blank<orx_temperature>();
  auto imu = blank<orx_imu_sample>();
  auto light = blank<orx_illumination>();
  const orx_exposure_config valid = valid_exposure();
  const orx_depth_filter_config valid_filter = valid_depth_filter();
  const struct {
    std::function<orx_status()> call;
    const char* name;
  } cases[] = {
      {[&] { return orx_device_get_depth_filter(&device, &filter); }, "runtime depth-filter control"},
      {[&] { return orx_device_set_depth_filter(&device, &valid_filter); }, "runtime depth-filter control"},
      {[&] { return orx_device_get_exposure(&device, &exposure); }, "runtime exposure control"},
      {[&] { return orx_device_set_exposure(&device, &valid); }, "runtime exposure control"},
      {[&] { return orx_device_get_firmware_info(&device, &firmware); }, "firmware info"},
      {[&] { return orx_device_get_clock(&device, &clock); }, "device clock"},
      {[&] { return orx_device_get_temperature(&device, &temperature); }, "SoC temperature"},
      {[&] { return orx_device_get_imu_sample(&device, &imu); }, "IMU sample"},
      {[&] { return orx_device_get_illumination(&device, &light); }, "illumination control"},
      {[&] { return orx_device_set_illumination(&device, &light); }, "illumination control"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), ORX_STATUS_UNSUPPORTED) << c.name;
    EXPECT_EQ(std::string(orx_get_last_error()), std::string("device has no Depth16 profile for ") + c.name);
  }
}

// After an unplug, a control call is IO_ERROR with a text naming the serial, not UNSUPPORTED.
TEST_F(DeviceFixture, UnpluggedCameraIsAnIoErrorNotUnsupported) {
  open("");
  // Removes the camera after the handle was opened, so the handle outlives its camera.
  sim.unplug("ORX00000000000000D1");
  auto exposure = blank<orx_exposure_config>();
  EXPECT_EQ(orx_device_get_exposure(device, &exposure), ORX_STATUS_IO_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "device ORX00000000000000D1 is not connected");
  // The handle itself still answers from its private copy.
  auto info = blank<orx_device_info>();
  EXPECT_EQ(orx_device_get_info(device, &info), ORX_STATUS_OK);
  EXPECT_STREQ(info.serial, "ORX00000000000000D1");
}

}  // namespace
