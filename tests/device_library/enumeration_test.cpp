// Finding cameras: serial and interface number in links, the accepted native media types, grouping
// into cameras, and whole enumerations of simulated cameras with odd interfaces and types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend.h"
#include "camera_enumeration.h"
#include "orx.h"
#include "platform/guid.h"
#include "support/fixtures/simulated_cameras.h"

namespace {

using orx::platform::Guid;
using orx::platform::NativeMediaType;

// The table pins the scan rules: matching ignores case and the result is upper-cased, a short hit
// such as "orx12345" does not end the search for a later full one, and "orxorx" followed by digits
// still yields a serial, so a failed start does not skip the next "orx". Fifteen digits or a
// non-hex character give no serial.
TEST(SerialExtraction, FindsTheFirstOrxWithSixteenHexDigits) {
  const struct {
    const char* text;
    // A null serial marks a row where the optional must come back empty.
    const char* serial;  // null: none
  } cases[] = {
      {"ORX0123456789ABCDEF", "ORX0123456789ABCDEF"},
      {"orx0123456789abcdef", "ORX0123456789ABCDEF"},
      {"\\\\?\\usb#vid_a5e7&pid_4301&mi_00#7&ORX00000000000000a1&0&0000#{x}", "ORX00000000000000A1"},
      {"orx12345 then ORXFEDCBA9876543210", "ORXFEDCBA9876543210"},  // short first hit, later full one
      {"ORX0123456789ABCDE", nullptr},                               // 15 digits
      {"ORX0123456789ABCDEG", nullptr},                              // a non-hex digit
      {"OrX0123456789abcDEF", "ORX0123456789ABCDEF"},
      {"orxorx0123456789ABCDEF", "ORX0123456789ABCDEF"},  // overlapping hits
      {"", nullptr},
      {"no serial here", nullptr},
  };
  // Each row's text is streamed into the failure message so a failing row can be told apart.
  for (const auto& c : cases) {
    const std::optional<std::string> serial = orx::extract_device_serial(c.text);
    if (c.serial == nullptr) {
      EXPECT_FALSE(serial.has_value()) << c.text;
    } else {
      ASSERT_TRUE(serial.has_value()) << c.text;
      EXPECT_EQ(*serial, c.serial) << c.text;
    }
  }
}

// The rows fix how the characters after the first "&mi_" are read: as hexadecimal, so "0a" gives
// 10 and "ff" 255. Parsing stops at a non-digit, so "1g" gives 1, and a leading blank or plus sign
// is accepted. 0xFF also comes back when only two characters follow the marker, when the marker is
// absent, for "-1", and when no digit is read, so it is indistinguishable from a real interface
// 0xFF.
TEST(InterfaceNumber, ReadsTwoHexCharactersAfterMi) {
  const struct {
    const char* link;
    uint8_t number;
  } cases[] = {
      {"usb#vid_a5e7&pid_4301&mi_02#x", 2},    {"usb#vid_a5e7&pid_4301&mi_0a#x", 10},
      {"USB#VID_A5E7&PID_4301&MI_0B#X", 11},   {"usb#vid_a5e7&pid_4301&mi_ff#", 255},
      {"usb#vid_a5e7&pid_4301&mi_02", 0xFF},                          // only two characters follow
      {"usb#vid_a5e7&pid_4301#x", 0xFF},                              // no "&mi_"
      {"usb#vid_a5e7&pid_4301&mi_1g#x", 1},                           // stops at the first non-digit
      {"usb#vid_a5e7&pid_4301&mi_ 5#x", 5},                           // a leading blank is accepted
      {"usb#vid_a5e7&pid_4301&mi_+7#x", 7},                           // so is a sign
      {"usb#vid_a5e7&pid_4301&mi_-1#x", 0xFF},                        // a negative text wraps as an unsigned conversion
      {"usb#vid_a5e7&pid_4301&mi_zz#x", 0xFF},                        // no digit at all: this source only gets 0xFF
      {"usb#vid_a5e7&pid_4301&mi_#x#x", 0xFF}, {"&mi_03&mi_05#", 3},  // the first "&mi_" counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orx::parse_interface_number(c.link), c.number) << c.link;
  }
}

// Builds a media type from plain numbers: width and height are packed into one frame-size value
// and numerator and denominator into one frame-rate value, and the subtype stays optional so rows
// can leave it out.
NativeMediaType type(std::optional<Guid> subtype, uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
  return {subtype, NativeMediaType::pack(w, h), NativeMediaType::pack(num, den)};
}

// Depth needs the Y16, Z16 or D16 subtype at 640x384 and MJPEG needs 640x480; the frame rate is
// the integer quotient of numerator by denominator and must be 15 for depth and 30 for MJPEG. So
// 31/2 gives 15 and passes, 30000/2001 gives 14 and fails, 60/2 passes and 30000/1001 gives 29 and
// fails. A zero denominator, or a missing subtype, size or rate, refuses the type.
TEST(NativeTypeTable, AcceptsDepth16AndMjpegAtTheirGeometry) {
  // Changing data2 and data4 of the Z16 subtype must still count as depth, whereas MJPEG with only
  // its last data4 byte changed is refused, so the two subtypes are compared differently.
  Guid odd_tail_z16 = orx::platform::kVideoFormatZ16;
  odd_tail_z16.data4 = {1, 2, 3, 4, 5, 6, 7, 8};
  odd_tail_z16.data2 = 0x1234;
  Guid odd_tail_mjpg = orx::platform::kVideoFormatMjpg;
  odd_tail_mjpg.data4[7] = 0x00;
  const struct {
    const char* what;
    NativeMediaType media_type;
    // Zero stands for a refused type; any other value is the stream kind the accepted profile must
    // carry.
    uint32_t kind;  // 0: refused
  } cases[] = {
      {"Y16 depth", type(orx::platform::kVideoFormatY16, 640, 384, 15, 1), ORX_STREAM_KIND_DEPTH},
      {"Z16 depth", type(orx::platform::kVideoFormatZ16, 640, 384, 15, 1), ORX_STREAM_KIND_DEPTH},
      {"D16 depth", type(orx::platform::kVideoFormatD16, 640, 384, 15, 1), ORX_STREAM_KIND_DEPTH},
      {"Z16 with another GUID tail", type(odd_tail_z16, 640, 384, 15, 1), ORX_STREAM_KIND_DEPTH},
      {"depth at 30000/2001 (14)", type(orx::platform::kVideoFormatZ16, 640, 384, 30000, 2001), 0},
      {"depth at 31/2 (15)", type(orx::platform::kVideoFormatZ16, 640, 384, 31, 2), ORX_STREAM_KIND_DEPTH},
      {"depth at 640x480", type(orx::platform::kVideoFormatZ16, 640, 480, 15, 1), 0},
      {"MJPEG", type(orx::platform::kVideoFormatMjpg, 640, 480, 30, 1), ORX_STREAM_KIND_LEFT_IR},
      {"MJPEG at 30000/1001 (29)", type(orx::platform::kVideoFormatMjpg, 640, 480, 30000, 1001), 0},
      {"MJPEG at 60/2", type(orx::platform::kVideoFormatMjpg, 640, 480, 60, 2), ORX_STREAM_KIND_LEFT_IR},
      {"MJPEG with another GUID tail", type(odd_tail_mjpg, 640, 480, 30, 1), 0},
      {"MJPEG at 640x384", type(orx::platform::kVideoFormatMjpg, 640, 384, 30, 1), 0},
      {"YUY2", type(orx::platform::kVideoFormatYuy2, 640, 480, 30, 1), 0},
      {"denominator 0", type(orx::platform::kVideoFormatMjpg, 640, 480, 30, 0), 0},
      {"no subtype", type(std::nullopt, 640, 480, 30, 1), 0},
      {"no frame rate", NativeMediaType{orx::platform::kVideoFormatMjpg, NativeMediaType::pack(640, 480), std::nullopt},
       0},
      {"no frame size", NativeMediaType{orx::platform::kVideoFormatMjpg, std::nullopt, NativeMediaType::pack(30, 1)},
       0},
  };
  for (const auto& c : cases) {
    const std::optional<orx_stream_profile> profile = orx::match_native_media_type(c.media_type);
    if (c.kind == 0) {
      EXPECT_FALSE(profile.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(profile.has_value()) << c.what;
    // Every accepted profile carries record size 32 and version 1.
    EXPECT_EQ(profile->size, 32u);
    EXPECT_EQ(profile->version, 1u);
    EXPECT_EQ(profile->stream_kind, c.kind) << c.what;
    if (c.kind == ORX_STREAM_KIND_DEPTH) {
      EXPECT_EQ(profile->pixel_format, ORX_PIXEL_FORMAT_DEPTH16_LE);
      EXPECT_EQ(profile->width, 640u);
      EXPECT_EQ(profile->height, 384u);
      EXPECT_EQ(profile->fps, 15u);
      // 1280 is 640 pixels times the two bytes of a DEPTH16_LE pixel.
      EXPECT_EQ(profile->stride, 1280u);
    } else {
      // An accepted MJPEG type comes out as LEFT_IR at this stage; grouping later decides which
      // eye each infrared stream is.
      EXPECT_EQ(profile->pixel_format, ORX_PIXEL_FORMAT_MJPEG_GRAY8);
      EXPECT_EQ(profile->width, 640u);
      EXPECT_EQ(profile->height, 480u);
      EXPECT_EQ(profile->fps, 30u);
      EXPECT_EQ(profile->stride, 0u);
    }
  }
}

// Builds a source as the enumeration would: the link joins serial, interface number and role, so
// sources differing in any of them get different links, and the profile comes from
// match_native_media_type on types the table above accepts, which is why the optional is
// dereferenced unchecked.
orx::MediaFoundationSource source(const std::string& serial, bool depth, uint8_t number,
                                  const std::string& name = "cam") {
  orx::MediaFoundationSource s;
  s.serial = serial;
  s.friendly_name = name;
  s.interface_number = number;
  s.symbolic_link = "link-" + serial + "-" + std::to_string(number) + (depth ? "-d" : "-ir");
  s.profile = *orx::match_native_media_type(depth ? type(orx::platform::kVideoFormatZ16, 640, 384, 15, 1)
                                                  : type(orx::platform::kVideoFormatMjpg, 640, 480, 30, 1));
  return s;
}

// The sources are out of order and mixed between two cameras. Expected: cameras sorted by serial,
// the depth stream first, then infrared streams by ascending interface number with the lower as
// the left eye. For camera a, 3 comes before 0xFF, so 3 is left and 0xFF right; for camera b, 2 is
// left and 4 right.
TEST(Grouping, OrdersBySerialAndAssignsEyesByInterfaceNumber) {
  const std::string a = "ORX000000000000000A";
  const std::string b = "ORX000000000000000B";
  const std::vector<orx::MediaFoundationSource> sources = {
      source(b, false, 4, "second"),
      source(a, false, 0xFF, "first-ir"),
      source(b, true, 0),
      source(a, true, 0),
      source(b, false, 2),
      source(a, false, 3),
  };
  const std::vector<orx::DeviceRecord> devices = orx::group_sources_into_devices(sources);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_STREQ(devices[0].info.serial, a.c_str());
  EXPECT_STREQ(devices[1].info.serial, b.c_str());
  EXPECT_STREQ(devices[0].info.name, "first-ir");  // the group's first source in enumeration order
  EXPECT_STREQ(devices[1].info.name, "second");
  // Grouped records report the simulated backend and metadata source 0.
  EXPECT_STREQ(devices[0].info.backend, "simulated");
  EXPECT_EQ(devices[0].info.metadata_source, 0u);

  const struct {
    size_t device;
    size_t stream;
    uint32_t kind;
    uint8_t number;
  } expected[] = {
      {0, 0, ORX_STREAM_KIND_DEPTH, 0}, {0, 1, ORX_STREAM_KIND_LEFT_IR, 3}, {0, 2, ORX_STREAM_KIND_RIGHT_IR, 0xFF},
      {1, 0, ORX_STREAM_KIND_DEPTH, 0}, {1, 1, ORX_STREAM_KIND_LEFT_IR, 2}, {1, 2, ORX_STREAM_KIND_RIGHT_IR, 4},
  };
  // Every stream entry leaves grouping with native value 1, no flags and an empty native format.
  for (const auto& e : expected) {
    const orx::StreamEntry& entry = devices[e.device].streams.at(e.stream);
    EXPECT_EQ(entry.profile.stream_kind, e.kind) << e.device << "/" << e.stream;
    EXPECT_EQ(entry.interface_number, e.number) << e.device << "/" << e.stream;
    EXPECT_EQ(entry.native_value, 1u);
    EXPECT_EQ(entry.native_flags, 0u);
    EXPECT_TRUE(entry.native_format.empty());
  }
  EXPECT_EQ(devices[1].streams[1].profile.pixel_format, ORX_PIXEL_FORMAT_MJPEG_GRAY8);
}

// Two infrared sources share interface number 5; the one listed first must stay first, so the
// ordering must be stable.
TEST(Grouping, EqualInterfaceNumbersKeepEnumerationOrder) {
  const std::string a = "ORX000000000000000A";
  orx::MediaFoundationSource first = source(a, false, 5);
  first.symbolic_link = "first";
  orx::MediaFoundationSource second = source(a, false, 5);
  second.symbolic_link = "second";
  const auto devices = orx::group_sources_into_devices({source(a, true, 0), first, second});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].streams[1].symbolic_link, "first");
  EXPECT_EQ(devices[0].streams[2].symbolic_link, "second");
}

// Only a camera with exactly one depth and two infrared sources survives; missing depth, three
// infrared, two depth and one infrared are each dropped without affecting the others.
TEST(Grouping, DropsCamerasWithWrongStreamCounts) {
  const std::string good = "ORX0000000000000001";
  const std::string no_depth = "ORX0000000000000002";
  const std::string three_ir = "ORX0000000000000003";
  const std::string two_depth = "ORX0000000000000004";
  const std::string one_ir = "ORX0000000000000005";
  const std::vector<orx::MediaFoundationSource> sources = {
      source(good, true, 0),       source(good, false, 2),     source(good, false, 4),     source(no_depth, false, 2),
      source(no_depth, false, 4),  source(three_ir, true, 0),  source(three_ir, false, 2), source(three_ir, false, 4),
      source(three_ir, false, 6),  source(two_depth, true, 0), source(two_depth, true, 1), source(two_depth, false, 2),
      source(two_depth, false, 4), source(one_ir, true, 0),    source(one_ir, false, 2),
  };
  const auto devices = orx::group_sources_into_devices(sources);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].info.serial, good.c_str());
}

// A 140-byte friendly name on the group's first source comes out at 95 bytes.
TEST(Grouping, CutsLongFriendlyNamesTo95Bytes) {
  const std::string a = "ORX000000000000000A";
  const std::string long_name(140, 'n');
  const auto devices =
      orx::group_sources_into_devices({source(a, true, 0, long_name), source(a, false, 1), source(a, false, 2)});
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(std::strlen(devices[0].info.name), 95u);
}

// Whole enumerations through the simulated camera.
class SimEnumeration : public ::testing::Test {
 protected:
  // The simulated camera set; each test plugs its cameras in through it.
  orx::test::SimCameras sim;

  // Runs the whole backend enumeration and returns serials in record order; EXPECT rather than
  // ASSERT still returns the list on a bad status, so the caller's comparison reports too.
  std::vector<std::string> listed_serials() {
    std::vector<orx::DeviceRecord> devices;
    EXPECT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK) << orx_get_last_error();
    std::vector<std::string> serials;
    for (const auto& d : devices) serials.emplace_back(d.info.serial);
    return serials;
  }
};

TEST_F(SimEnumeration, NoCameraIsAnEmptyList) {
  EXPECT_TRUE(listed_serials().empty());
}

// Plugged as C3, A1, B2, the cameras must come back sorted by serial.
TEST_F(SimEnumeration, CamerasAreListedInSerialOrderWhateverTheSystemOrder) {
  sim.plug("ORX00000000000000C3");
  sim.plug("ORX00000000000000A1");
  sim.plug("ORX00000000000000B2");
  EXPECT_EQ(listed_serials(),
            (std::vector<std::string>{"ORX00000000000000A1", "ORX00000000000000B2", "ORX00000000000000C3"}));
}

// Camera 1 uses the default description, camera 2 lacks depth and camera 3 has three infrared
// interfaces. In camera 4 the media_type table belongs to the last infrared interface by TOML's
// array-of-tables rule, and its MJPEG at 30000/1001 gives 29 frames per second and is refused,
// leaving one usable infrared stream. Only camera 1 is listed.
TEST_F(SimEnumeration, OddCamerasAreDroppedWhileOthersAreListed) {
  sim.plug("ORX0000000000000001");
  sim.plug("ORX0000000000000002", R"(
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
)");
  sim.plug("ORX0000000000000003", R"(
[[interface]]
role = "depth"
number = 0
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
[[interface]]
role = "infrared"
number = 6
)");
  sim.plug("ORX0000000000000004", R"(
[[interface]]
role = "depth"
number = 0
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
[[interface.media_type]]
subtype = "MJPG"
width = 640
height = 480
fps_num = 30000
fps_den = 1001
)");
  EXPECT_EQ(listed_serials(), (std::vector<std::string>{"ORX0000000000000001"}));
}

// The middle interface's link carries "mi_zz", which reads as 0xFF; the camera must still be
// listed, second in serial order, with both infrared streams kept.
TEST_F(SimEnumeration, MalformedMiNumberDoesNotEndTheEnumeration) {
  sim.plug("ORX0000000000000001");
  sim.plug("ORX0000000000000002", R"(
[[interface]]
role = "depth"
number = 0
[[interface]]
role = "infrared"
link = "\\\\?\\usb#vid_a5e7&pid_4301&mi_zz#7&ORX0000000000000002&0&0002#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global"
[[interface]]
role = "infrared"
number = 4
)");
  std::vector<orx::DeviceRecord> devices;
  ASSERT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK) << orx_get_last_error();
  ASSERT_EQ(devices.size(), 2u);
  const orx::DeviceRecord& odd = devices[1];
  EXPECT_STREQ(odd.info.serial, "ORX0000000000000002");
  EXPECT_EQ(odd.streams[1].interface_number, 4);     // the readable number becomes the left eye
  EXPECT_EQ(odd.streams[2].interface_number, 0xFF);  // the unreadable one sorts last
  EXPECT_NE(odd.streams[2].symbolic_link.find("mi_zz"), std::string::npos);
}

// The depth interface offers YUY2, a type without subtype, a type whose subtype GUID is given as
// text, and Y16. The test expects the third to be taken and its exact GUID kept as native_subtype,
// so the walk stops at the first accepted type instead of reaching Y16.
TEST_F(SimEnumeration, TypeWalkTakesTheFirstMatchingType) {
  sim.plug("ORX0000000000000001", R"(
[[interface]]
role = "depth"
number = 0
[[interface.media_type]]
subtype = "YUY2"
width = 640
height = 384
fps = 15
[[interface.media_type]]
width = 640
height = 384
fps = 15
[[interface.media_type]]
subtype = "{2036315a-1111-2222-3333-444455556666}"
width = 640
height = 384
fps = 15
[[interface.media_type]]
subtype = "Y16"
width = 640
height = 384
fps = 15
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
)");
  // One source per interface is expected, so three.
  const std::vector<orx::MediaFoundationSource> sources = orx::enumerate_media_foundation_sources();
  ASSERT_EQ(sources.size(), 3u);
  const auto depth = std::find_if(sources.begin(), sources.end(),
                                  [](const auto& s) { return s.profile.pixel_format == ORX_PIXEL_FORMAT_DEPTH16_LE; });
  ASSERT_NE(depth, sources.end());
  EXPECT_EQ(orx::platform::format_guid(depth->native_subtype), "{2036315a-1111-2222-3333-444455556666}");
  EXPECT_EQ(depth->interface_number, 0);
  EXPECT_EQ(depth->serial, "ORX0000000000000001");
}

// Skipping camera 4's depth source leaves it without depth, so grouping drops the whole camera
// rather than listing it with two streams.
TEST_F(SimEnumeration, SkipsForeignLinksSourcesWithoutSerialAndUnopenableSources) {
  // A file name that is not a serial gives links without one.
  sim.plug("not-a-camera");
  sim.plug("ORX0000000000000002", R"(
[[interface]]
role = "depth"
number = 0
link = "\\\\?\\USB#VID_A5E7&PID_4301&MI_00#7&ORX0000000000000002&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global"
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
)");
  sim.plug("ORX0000000000000003", R"(
[[interface]]
role = "depth"
number = 0
link = "\\\\?\\usb#vid_1234&pid_4301&mi_00#7&ORX0000000000000003&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global"
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
)");
  sim.plug("ORX0000000000000004", R"(
[[interface]]
role = "depth"
number = 0
activatable = false
[[interface]]
role = "infrared"
number = 2
[[interface]]
role = "infrared"
number = 4
)");
  // Upper-case vendor and product ids are accepted; a foreign vendor, a missing serial and a
  // source that cannot be activated are not.
  EXPECT_EQ(listed_serials(), (std::vector<std::string>{"ORX0000000000000002"}));
}

// The marker file makes the next enumeration fail. The list from the successful run must stay as
// it was, so a failed enumeration leaves its output vector untouched.
TEST_F(SimEnumeration, SystemFailureIsIoErrorAndKeepsTheList) {
  sim.plug("ORX0000000000000001");
  std::vector<orx::DeviceRecord> devices;
  ASSERT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK);
  sim.write(".enumeration-fails", "");
  EXPECT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_IO_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "Media Foundation device enumeration failed");
  EXPECT_EQ(devices.size(), 1u);
}

// With the variable removed the backend is expected to show a single default camera with three
// streams.
TEST(DefaultCamera, AttachedWithoutSimDir) {
  unsetenv("ORX_SIM_DIR");
  std::vector<orx::DeviceRecord> devices;
  ASSERT_EQ(orx::enumerate_backend_devices(devices), ORX_STATUS_OK);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_STREQ(devices[0].info.serial, "ORX0000000000000001");
  EXPECT_EQ(devices[0].streams.size(), 3u);
}

}  // namespace
