// The device-library binding against the simulated camera, plus tables for the text and record
// checks that the simulator cannot be made to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/utf8.h"
#include "core/command_error.h"
#include "core/native_state.h"
#include "core/sdk_binding.h"
#include "support/fixtures/simulated_cameras.h"

namespace orx::core {
namespace {

namespace fs = std::filesystem;

// A truncated but well-formed prefix collapses into one replacement, while bytes that cannot
// belong to any valid sequence (surrogate or overlong forms) are each replaced on their own.
TEST(Binding, Utf8LossyReplacesEachBrokenSequence) {
  struct Case {
    std::string in, out;
  };
  // The replacement sequence expected once per broken piece.
  const std::string r = "\xEF\xBF\xBD";
  for (const auto& c : std::vector<Case>{
           {"plain", "plain"},
           {"caf\xC3\xA9", "caf\xC3\xA9"},
           {"a\xFF"
            "b",
            "a" + r + "b"},
           {"\xC3", r},  // cut short at the end
           {"\xE2\x82"
            "x",
            r + "x"},                                 // valid prefix of three bytes, one replacement
           {"\xED\xA0\x80", r + r + r},               // a surrogate is not UTF-8
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte character
           {"\xC0\xAF", r + r},                       // overlong
       }) {
    EXPECT_EQ(base::utf8_lossy(c.in), c.out) << c.in;
  }
}

// A fixed-size field must hold its terminator within the given size. A full buffer with no NUL
// fails with a message naming the size. Moving the NUL to the last byte yields 31 characters.
// Invalid bytes before the terminator go through lossy conversion, and an all-NUL buffer yields an
// empty string.
TEST(Binding, FixedFieldsNeedTheirTerminator) {
  char serial[32];
  std::memset(serial, 'A', sizeof serial);
  auto r = string_from_fixed_cstr(serial, sizeof serial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SDK returned an unterminated 32-byte string");
  serial[31] = '\0';
  EXPECT_EQ(string_from_fixed_cstr(serial, sizeof serial).value(), std::string(31, 'A'));
  char name[96] = "Dravolune\xFF";
  EXPECT_EQ(string_from_fixed_cstr(name, sizeof name).value(), "Dravolune\xEF\xBF\xBD");
  char empty[24] = {};
  EXPECT_EQ(string_from_fixed_cstr(empty, sizeof empty).value(), "");
}

TEST(Binding, AFailingStatusWithoutTextNamesItsNumber) {
  // A fresh thread has no last-error text: the failure must still say something.
  std::string text;
  // Run on a new thread so there is no earlier error text on that thread; the fallback names the
  // status by its number.
  std::thread([&] { text = sdk_status_to_result(ORX_STATUS_TIMEOUT).error(); }).join();
  EXPECT_EQ(text, "SDK status 5");
  EXPECT_TRUE(sdk_status_to_result(ORX_STATUS_OK).ok());
  // With text, the library's own words come through unchanged.
  ASSERT_NE(orx_set_capture_transport("usb3"), ORX_STATUS_OK);
  auto r = sdk_status_to_result(ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(r.error(), std::string(orx_get_last_error()));
  EXPECT_FALSE(r.error().empty());
}

// Record tables: intrinsics need nonzero width and height and finite, positive fx and fy, while cx
// is not checked. Depth filters need a confidence in [0, 1], non-negative finite bounds in order
// unless a bound is 0, and reserved set to 0. Exposure needs an auto-exposure flag of 0 or 1,
// nonzero shutter and gain, and both reserved fields zero.
TEST(Binding, RecordChecks) {
  auto intr = [](std::uint32_t w, std::uint32_t h, float fx, float fy, float cx) {
    auto r = prepared_record<orx_intrinsics>();
    // cy is held at 1 in every row, so only the varied fields decide each outcome.
    r.width = w, r.height = h, r.fx = fx, r.fy = fy, r.cx = cx, r.cy = 1;
    return r;
  };
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(intrinsics_valid(intr(640, 384, 385, 385, 319.5f)));
  EXPECT_TRUE(intrinsics_valid(intr(640, 384, 385, 385, nan)));  // the principal point is not checked
  EXPECT_FALSE(intrinsics_valid(intr(640, 384, inf, 385, 1)));
  EXPECT_FALSE(intrinsics_valid(intr(640, 384, 385, 0, 1)));
  EXPECT_FALSE(intrinsics_valid(intr(0, 384, 385, 385, 1)));
  EXPECT_FALSE(intrinsics_valid(intr(640, 0, 385, 385, 1)));
  EXPECT_FALSE(intrinsics_valid(intr(640, 384, nan, 385, 1)));

  auto depth = [](float conf, float lo, float hi, std::uint16_t reserved) {
    auto r = prepared_record<orx_depth_filter_config>();
    r.confidence_threshold = conf, r.minimum_depth_mm = lo, r.maximum_depth_mm = hi, r.reserved = reserved;
    return r;
  };
  EXPECT_TRUE(depth_filter_valid(depth(0.5f, 150, 10000, 0)));
  EXPECT_TRUE(depth_filter_valid(depth(0, 0, 0, 0)));
  EXPECT_TRUE(depth_filter_valid(depth(1, 500, 0, 0)));  // 0 switches a bound off
  EXPECT_FALSE(depth_filter_valid(depth(1.01f, 0, 0, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(-0.1f, 0, 0, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(0.5f, 600, 500, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(0.5f, -1, 0, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(nan, 0, 0, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(0.5f, 0, inf, 0)));
  EXPECT_FALSE(depth_filter_valid(depth(0.5f, 0, 0, 1)));

  auto exposure = [](std::uint8_t ae, std::uint32_t shutter, std::uint16_t again, std::uint16_t r0, std::uint16_t r1) {
    auto r = prepared_record<orx_exposure_config>();
    r.ae_enabled = ae, r.shutter_us = shutter, r.again_x100 = again, r.reserved0 = r0, r.reserved1 = r1;
    return r;
  };
  EXPECT_TRUE(exposure_valid(exposure(1, 8000, 100, 0, 0)));
  EXPECT_TRUE(exposure_valid(exposure(0, 8000, 100, 0, 0)));
  EXPECT_FALSE(exposure_valid(exposure(2, 8000, 100, 0, 0)));
  EXPECT_FALSE(exposure_valid(exposure(1, 0, 100, 0, 0)));
  EXPECT_FALSE(exposure_valid(exposure(1, 8000, 0, 0, 0)));
  EXPECT_FALSE(exposure_valid(exposure(1, 8000, 100, 1, 0)));
  EXPECT_FALSE(exposure_valid(exposure(1, 8000, 100, 0, 1)));
}

TEST(Binding, OpensDevicesBySerialExactly) {
  orx::test::SimCameras sim;
  sim.plug("ORX0123456789ABCDEF");
  sim.plug("ORX00000000000000AA");
  auto context = open_sdk_context();
  ASSERT_TRUE(context) << context.error();
  auto device = open_device_by_serial(context->handle, "ORX0123456789ABCDEF");
  ASSERT_TRUE(device) << device.error();
  // The handle takes ownership so the device is released by reset() before the context is closed.
  DeviceHandle owned(device.value());

  auto profiles = list_stream_profiles(owned.get());
  ASSERT_TRUE(profiles) << profiles.error();
  ASSERT_FALSE(profiles->empty());
  bool saw_depth = false;
  for (const auto& p : profiles.value()) {
    if (p.stream_kind != ORX_STREAM_KIND_DEPTH) continue;
    saw_depth = true;
    // Every depth profile must carry the 16-bit little-endian depth format and readable intrinsics
    // with a positive fx.
    EXPECT_EQ(p.pixel_format, static_cast<std::uint32_t>(ORX_PIXEL_FORMAT_DEPTH16_LE));
    auto intrinsics = read_profile_intrinsics(owned.get(), p.profile_index);
    ASSERT_TRUE(intrinsics) << intrinsics.error();
    EXPECT_GT(intrinsics->fx, 0);
  }
  EXPECT_TRUE(saw_depth);
  EXPECT_TRUE(read_sdk_exposure(owned.get())) << read_sdk_exposure(owned.get()).error();
  EXPECT_TRUE(read_sdk_depth_filter(owned.get())) << read_sdk_depth_filter(owned.get()).error();

  // Matching is exact: a lower-case serial, one missing a character and one with a trailing space
  // each fail, and the message quotes the serial as given.
  for (std::string serial : {"orx0123456789abcdef", "ORX0123456789ABCDE", "ORX0123456789ABCDEF "}) {
    auto missing = open_device_by_serial(context->handle, serial);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "SDK device serial " + serial + " is not present");
  }
  owned.reset();
  close_sdk_context(context.value());
  // Closing also clears the context's handle.
  EXPECT_EQ(context->handle, nullptr);
}

TEST(Binding, CamerasWithoutVendorControlsReportTheLibrarysText) {
  orx::test::SimCameras sim;
  // The second argument is extra simulator configuration that turns vendor controls off for this
  // camera.
  sim.plug("ORX0123456789ABCDEF", "vendor_controls = false\n");
  auto context = open_sdk_context();
  ASSERT_TRUE(context) << context.error();
  auto device = open_device_by_serial(context->handle, "ORX0123456789ABCDEF");
  ASSERT_TRUE(device) << device.error();
  DeviceHandle owned(device.value());
  auto exposure = read_sdk_exposure(owned.get());
  ASSERT_FALSE(exposure);
  // The library's own text passes through unchanged rather than being replaced.
  EXPECT_NE(exposure.error().find("not implemented by the Windows backend yet"), std::string::npos) << exposure.error();
  auto intrinsics = read_profile_intrinsics(owned.get(), 0);
  ASSERT_FALSE(intrinsics);
  EXPECT_FALSE(intrinsics.error().empty());
  owned.reset();
  close_sdk_context(context.value());
}

}  // namespace
}  // namespace orx::core
