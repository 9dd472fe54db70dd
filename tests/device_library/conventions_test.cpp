// The flat interface's conventions: last error per thread and its 511-byte cut, name and version
// functions, the capture transport setting, record sizes and the copy-out rule.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

#include "flat_interface.h"
#include "orx.h"
#include "support/fixtures/simulated_cameras.h"

namespace {

TEST(LastError, KeepsAtMost511BytesAndIsPerThread) {
  const std::string long_text(600, 'x');
  // 600 characters go in and 511 are kept: the stored text is cut to 511 bytes plus its
  // terminator.
  orx::set_last_error(long_text);
  EXPECT_EQ(std::strlen(orx_get_last_error()), 511u);
  EXPECT_EQ(std::string(orx_get_last_error()), long_text.substr(0, 511));

  orx::set_last_error("main thread text");
  std::string other_thread_before;
  std::string other_thread_after;
  // A new thread starts with an empty last error, and its own failure does not change the main
  // thread's text.
  std::thread([&] {
    other_thread_before = orx_get_last_error();
    EXPECT_EQ(orx_set_capture_transport("bogus"), ORX_STATUS_INVALID_ARGUMENT);
    other_thread_after = orx_get_last_error();
  }).join();
  EXPECT_EQ(other_thread_before, "");
  EXPECT_EQ(other_thread_after, "capture transport must be auto, ncm, or uvc");
  EXPECT_STREQ(orx_get_last_error(), "main thread text");

  // Afterwards the text reads as empty.
  orx::set_last_error("", 0);
  EXPECT_STREQ(orx_get_last_error(), "");
}

// A successful call does not clear the last error, so the text only means something right after a
// failed call.
TEST(LastError, SuccessfulCallsKeepTheText) {
  orx::set_last_error("earlier failure");
  ASSERT_EQ(orx_set_capture_transport("uvc"), ORX_STATUS_OK);
  EXPECT_STREQ(orx_get_last_error(), "earlier failure");
}

// Every value past a table's last entry is named UNKNOWN. For metadata sources, 0 is UNAVAILABLE
// rather than UNKNOWN.
TEST(Names, CoverEveryValueAndUnknown) {
  const struct {
    const char* (*name)(uint32_t);
    uint32_t value;
    const char* expected;
  } cases[] = {
      {orx_status_name, 0, "OK"},
      {orx_status_name, 1, "INVALID_ARGUMENT"},
      {orx_status_name, 2, "NOT_FOUND"},
      {orx_status_name, 3, "UNSUPPORTED"},
      {orx_status_name, 4, "BUSY"},
      {orx_status_name, 5, "TIMEOUT"},
      {orx_status_name, 6, "IO_ERROR"},
      {orx_status_name, 7, "PROTOCOL_ERROR"},
      {orx_status_name, 8, "BUFFER_TOO_SMALL"},
      {orx_status_name, 9, "INTERNAL_ERROR"},
      {orx_status_name, 10, "UNKNOWN"},
      {orx_stream_kind_name, 0, "UNKNOWN"},
      {orx_stream_kind_name, 1, "DEPTH"},
      {orx_stream_kind_name, 2, "LEFT_IR"},
      {orx_stream_kind_name, 3, "RIGHT_IR"},
      {orx_stream_kind_name, 4, "PSEUDO_COLOR"},
      {orx_stream_kind_name, 5, "UNKNOWN"},
      {orx_pixel_format_name, 0, "UNKNOWN"},
      {orx_pixel_format_name, 1, "DEPTH16_LE"},
      {orx_pixel_format_name, 2, "MJPEG_GRAY8"},
      {orx_pixel_format_name, 3, "RGB24"},
      {orx_pixel_format_name, 4, "GRAY8"},
      {orx_pixel_format_name, 5, "RGBA8"},
      {orx_pixel_format_name, 6, "MJPEG_RGB"},
      {orx_pixel_format_name, 7, "UNKNOWN"},
      {orx_metadata_source_name, 0, "UNAVAILABLE"},
      {orx_metadata_source_name, 1, "HID"},
      {orx_metadata_source_name, 2, "UVC_VENDOR"},
      {orx_metadata_source_name, 3, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.name(c.value), c.expected) << "value " << c.value;
  }
}

TEST(Version, TextAndAbi) {
  EXPECT_STREQ(orx_get_version(), "0.1.0");
  EXPECT_EQ(orx_get_abi_version(), 1u);
}

// Names map to auto 0, ncm 1 and uvc 2, and an empty name counts as auto. Matching is exact, so a
// change of case or a trailing space is refused and the earlier ncm stays.
TEST(CaptureTransport, ParsesExactNamesAndKeepsValueOnFailure) {
  const struct {
    const char* name;
    orx_status status;
    uint32_t value_after;  // starting from ncm
  } cases[] = {
      {"auto", ORX_STATUS_OK, 0},
      {"", ORX_STATUS_OK, 0},
      {"ncm", ORX_STATUS_OK, 1},
      {"uvc", ORX_STATUS_OK, 2},
      {"UVC", ORX_STATUS_INVALID_ARGUMENT, 1},
      {"uvc ", ORX_STATUS_INVALID_ARGUMENT, 1},
      {"Auto", ORX_STATUS_INVALID_ARGUMENT, 1},
  };
  for (const auto& c : cases) {
    // Each case starts from ncm, which is what a value_after of 1 refers to.
    ASSERT_EQ(orx_set_capture_transport("ncm"), ORX_STATUS_OK);
    EXPECT_EQ(orx_set_capture_transport(c.name), c.status) << '"' << c.name << '"';
    EXPECT_EQ(orx_get_capture_transport(), c.value_after) << '"' << c.name << '"';
  }
  EXPECT_EQ(orx_set_capture_transport(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "capture transport is null");
}

TEST(CaptureTransport, ConcurrentWritersAndReadersSeeValidValues) {
  // Only "ncm" and "uvc" are ever set here, so a reader must never see "auto" (a value reset on its
  // way to the new one) nor anything else.
  ASSERT_EQ(orx_set_capture_transport("ncm"), ORX_STATUS_OK);
  // Even i sets ncm and odd i sets uvc, starting with ncm at i = 0.
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) orx_set_capture_transport(i % 2 ? "uvc" : "ncm");
  });
  for (int i = 0; i < 2000; ++i) {
    const uint32_t value = orx_get_capture_transport();
    ASSERT_TRUE(value == ORX_CAPTURE_TRANSPORT_NCM || value == ORX_CAPTURE_TRANSPORT_UVC) << value;
  }
  writer.join();
  EXPECT_EQ(orx_get_capture_transport(), ORX_CAPTURE_TRANSPORT_UVC);  // the last write (i = 1999) wins
}

TEST(FixedText, CutsToCapacityAndTerminates) {
  char field[8];
  std::memset(field, 'z', sizeof field);
  // "abcdef-42" is 9 characters; with 8 bytes, 7 are kept plus the terminator, giving "abcdef-".
  orx::format_fixed_text(field, sizeof field, "%s-%d", "abcdef", 42);
  EXPECT_STREQ(field, "abcdef-");
  // Ten digits into 8 bytes keeps the first 7.
  orx::copy_fixed_text(field, sizeof field, "0123456789");
  EXPECT_STREQ(field, "0123456");
  // An empty source still writes the terminator at the start of the field.
  orx::copy_fixed_text(field, sizeof field, "");
  EXPECT_STREQ(field, "");
}

// Copy-out through a real entry point: a larger caller record keeps its tail and size word; a
// wrong version or a short record is refused and left untouched.
class CopyOut : public ::testing::Test {
 protected:
  // A single simulated camera, so index 0 below is always that camera.
  orx::test::SimCameras sim;
  orx_context* context = nullptr;
  void SetUp() override {
    sim.plug("ORX00000000000000A1");
    ASSERT_EQ(orx_context_create(&context), ORX_STATUS_OK);
    ASSERT_EQ(orx_context_get_device_count(context), 1u);
  }
  void TearDown() override { orx_context_destroy(context); }
};

TEST_F(CopyOut, LargerRecordKeepsTrailingBytesAndSizeWord) {
  // The record is 168 bytes, but the caller claims 200, so bytes 168..199 must keep 0xAB and the
  // size word must stay 200.
  alignas(8) unsigned char buffer[200];
  std::memset(buffer, 0xAB, sizeof buffer);
  auto* info = reinterpret_cast<orx_device_info*>(buffer);
  info->size = 200;
  info->version = 1;
  ASSERT_EQ(orx_context_get_device_info(context, 0, info), ORX_STATUS_OK);
  EXPECT_EQ(info->size, 200u);
  EXPECT_EQ(info->version, 1u);
  EXPECT_STREQ(info->serial, "ORX00000000000000A1");
  EXPECT_STREQ(info->backend, "simulated");
  EXPECT_EQ(info->vendor_id, 0xA5E7);
  EXPECT_EQ(info->product_id, 0x4301);
  for (size_t i = 168; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xAB) << "byte " << i;
}

TEST_F(CopyOut, WrongVersionOrShortRecordIsRefusedUntouched) {
  const struct {
    uint32_t size;
    uint32_t version;
  } cases[] = {{168, 2}, {168, 0}, {167, 1}, {0, 1}};
  for (const auto& c : cases) {
    alignas(8) unsigned char buffer[168];
    std::memset(buffer, 0x5C, sizeof buffer);
    auto* info = reinterpret_cast<orx_device_info*>(buffer);
    info->size = c.size;
    info->version = c.version;
    unsigned char before[168];
    // A snapshot taken before the call, to compare byte by byte afterwards.
    std::memcpy(before, buffer, sizeof buffer);
    EXPECT_EQ(orx_context_get_device_info(context, 0, info), ORX_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(orx_get_last_error(), "output structure is null, too small, or uses an unsupported ABI version");
    EXPECT_EQ(std::memcmp(before, buffer, sizeof buffer), 0) << "size " << c.size << " version " << c.version;
  }
  EXPECT_EQ(orx_context_get_device_info(context, 0, nullptr), ORX_STATUS_INVALID_ARGUMENT);
}

// The records' sizes and the offsets callers of other languages rely on are fixed when this file
// compiles: the size words the library checks against, and the header's layout, cannot drift apart.
static_assert(sizeof(orx_device_info) == ORX_DEVICE_INFO_SIZE, "orx_device_info");
static_assert(sizeof(orx_stream_profile) == ORX_STREAM_PROFILE_SIZE, "orx_stream_profile");
static_assert(sizeof(orx_native_profile) == ORX_NATIVE_PROFILE_SIZE, "orx_native_profile");
static_assert(sizeof(orx_intrinsics) == ORX_INTRINSICS_SIZE, "orx_intrinsics");
static_assert(sizeof(orx_depth_filter_config) == ORX_DEPTH_FILTER_CONFIG_SIZE, "orx_depth_filter_config");
static_assert(sizeof(orx_exposure_config) == ORX_EXPOSURE_CONFIG_SIZE, "orx_exposure_config");
static_assert(sizeof(orx_firmware_info) == ORX_FIRMWARE_INFO_SIZE, "orx_firmware_info");
static_assert(sizeof(orx_device_clock) == ORX_DEVICE_CLOCK_SIZE, "orx_device_clock");
static_assert(sizeof(orx_temperature) == ORX_TEMPERATURE_SIZE, "orx_temperature");
static_assert(sizeof(orx_imu_sample) == ORX_IMU_SAMPLE_SIZE, "orx_imu_sample");
static_assert(sizeof(orx_illumination) == ORX_ILLUMINATION_SIZE, "orx_illumination");
static_assert(sizeof(orx_frame_info) == ORX_FRAME_INFO_SIZE, "orx_frame_info");
static_assert(sizeof(orx_sync_metadata) == ORX_SYNC_METADATA_SIZE, "orx_sync_metadata");
static_assert(sizeof(orx_uvc_metadata) == ORX_UVC_METADATA_SIZE, "orx_uvc_metadata");
static_assert(sizeof(orx_pipeline_config) == ORX_PIPELINE_CONFIG_SIZE, "orx_pipeline_config");
static_assert(sizeof(orx_pipeline_statistics) == ORX_PIPELINE_STATISTICS_SIZE, "orx_pipeline_statistics");
static_assert(sizeof(orx_image_view) == ORX_IMAGE_VIEW_SIZE, "orx_image_view");
static_assert(sizeof(orx_temporal_filter_config) == ORX_TEMPORAL_FILTER_CONFIG_SIZE, "orx_temporal_filter_config");
static_assert(sizeof(orx_point_cloud_filter_config) == ORX_POINT_CLOUD_FILTER_CONFIG_SIZE,
              "orx_point_cloud_filter_config");
static_assert(sizeof(orx_file_service_info) == ORX_FILE_SERVICE_INFO_SIZE, "orx_file_service_info");
static_assert(sizeof(orx_stereo_calibration) == ORX_STEREO_CALIBRATION_SIZE, "orx_stereo_calibration");
// serial spans offsets 12 to 44, 32 bytes, enough for the 19-character serials in these tests with
// their terminator.
static_assert(offsetof(orx_device_info, serial) == 12, "orx_device_info.serial");
static_assert(offsetof(orx_device_info, name) == 44, "orx_device_info.name");
static_assert(offsetof(orx_device_info, metadata_source) == 164, "orx_device_info.metadata_source");
static_assert(offsetof(orx_native_profile, description) == 48, "orx_native_profile.description");
static_assert(offsetof(orx_exposure_config, again_x100) == 16, "orx_exposure_config.again_x100");
static_assert(offsetof(orx_sync_metadata, flags) == 20, "orx_sync_metadata.flags");

// guarded_call turns a std::exception into INTERNAL_ERROR with its what() text. Any other thrown
// value gets a fixed text, or the caller's text when one is given.
TEST(Boundary, ExceptionsBecomeInternalError) {
  EXPECT_EQ(orx::guarded_call([]() -> orx_status { throw std::runtime_error("disk on fire"); }),
            ORX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "disk on fire");
  EXPECT_EQ(orx::guarded_call([]() -> orx_status { throw 7; }), ORX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "unknown exception reached the SDK ABI boundary");
  // With a second argument, that text replaces the fixed unknown-exception text.
  EXPECT_EQ(orx::guarded_call([]() -> orx_status { throw 7; }, "failed to start strict pipeline"),
            ORX_STATUS_INTERNAL_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "failed to start strict pipeline");
}

}  // namespace
