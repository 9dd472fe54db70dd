// The recording's protobuf encoders decoded by libprotobuf's DynamicMessage from the embedded
// descriptor set, plus the byte-level rules a decoder cannot see (empty timestamps, omitted zeros).
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>

#include "base/utf8.h"
#include "recording/mcap_readback.h"
#include "recording/recording_messages.h"

namespace {

using namespace orx::recording;
using google::protobuf::Message;

// One decoder built from the embedded descriptor set on first use and shared by every test; a
// function-local static is initialised once, even across threads.
orx::test::SchemaDecoder& decoder() {
  static orx::test::SchemaDecoder d(recording_descriptor_set());
  return d;
}

// Prints with the .proto field names rather than the json_name values, since the expected texts
// use the former.
std::string json_of(const Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, options);
  return out;
}

// The set must hold exactly five files in this order, each proto3 with source info, and a
// json_name on every field of every top-level message; nested messages are not walked. Each listed
// type must then resolve in the decoder's pool.
TEST(RecordingDescriptorSet, HoldsTheFiveFilesInOrderWithJsonNames) {
  google::protobuf::FileDescriptorSet set;
  ASSERT_TRUE(
      set.ParseFromArray(recording_descriptor_set().data(), static_cast<int>(recording_descriptor_set().size())));
  const char* files[] = {"google/protobuf/timestamp.proto", "foxglove/image.proto", "foxglove/geometry.proto",
                         "velnor/stereo/v1/common.proto", "velnor/stereo/v1/recording.proto"};
  ASSERT_EQ(set.file_size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(set.file(i).name(), files[i]);
    EXPECT_EQ(set.file(i).syntax(), "proto3");
    EXPECT_TRUE(set.file(i).has_source_code_info()) << files[i];
    for (const auto& m : set.file(i).message_type())
      for (const auto& f : m.field()) EXPECT_TRUE(f.has_json_name()) << m.name() << "." << f.name();
  }
  ASSERT_TRUE(decoder().ok());
  for (const char* name :
       {"velnor.stereo.v1.FrameSet", "velnor.stereo.v1.DeviceInfo", "velnor.stereo.v1.SessionEvent",
        "velnor.stereo.v1.SettingSnapshot", "velnor.stereo.v1.Discontinuity", "foxglove.RawImage",
        "foxglove.CompressedImage", "foxglove.PointCloud", "foxglove.CameraCalibration", "foxglove.FrameTransform"})
    EXPECT_NE(decoder().pool().FindMessageTypeByName(name), nullptr) << name;
}

// One row: the encoder's bytes, the full type name to decode them as, and the JSON they must
// print.
struct DecodeCase {
  const char* name;
  const char* schema;
  std::vector<uint8_t> bytes;
  std::string json;  // canonical JSON of the decoded message
};

// Proto3 JSON prints 64-bit integers as strings, bytes as base64 and timestamps as RFC 3339 text,
// and omits fields at their default value, so a zero position shows as {} and the first point
// field has no offset.
std::vector<DecodeCase> decode_cases() {
  const std::vector<uint8_t> depth = {1, 0, 2, 0, 3, 0, 4, 0};
  const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  std::vector<uint8_t> xyz(24);
  const double d5[5] = {0, 0, 0, 0, 0};
  const double k[9] = {400, 0, 320, 0, 410, 192, 0, 0, 1};
  const double r[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double p[12] = {400, 0, 320, 0, 0, 410, 192, 0, 0, 0, 1, 0};
  FrameSetMessage fs{42,
                     1234567,
                     {{StreamRole::Depth, 7, "/velnor/depth/image_raw"},
                      {StreamRole::LeftIr, 8, "/velnor/left_ir/image_compressed"},
                      {StreamRole::RightIr, 9, "/velnor/right_ir/image_compressed"}},
                     {StreamRole::Depth, StreamRole::LeftIr, StreamRole::RightIr},
                     true};
  // The incomplete event passes false as its fifth value, and its JSON lacks both anchors and the
  // clock domain although 77 and 1 are passed; the started event with true carries all three.
  // Nanosecond times split into seconds and nanos, so 1500000001 prints as 00:00:01.500000001, and
  // Quat{0, 1, 0, 0} prints as y 1, so its order is x, y, z, w.
  return {
      {"device_info", "velnor.stereo.v1.DeviceInfo",
       encode_device_info({"ORX0000000000000001", 0xA5E7, 0x4301, "Dravolune Q218 Camera", "1.2.3", "ab"}),
       R"({"serial":"ORX0000000000000001","usb_vendor_id":42471,"usb_product_id":17153,"model":"Dravolune Q218 Camera","firmware_version":"1.2.3","calibration_id":"ab"})"},
      {"session_started", "velnor.stereo.v1.SessionEvent",
       encode_session_event({SessionState::Started, "ORX1", 5000000000, "", true, 77, 5000000000}),
       R"({"state":"SESSION_STATE_STARTED","device_serial":"ORX1","host_time_ns":"5000000000","device_anchor_us":"77","epoch_anchor_ns":"5000000000","device_clock_domain":"device_monotonic_us"})"},
      {"session_incomplete", "velnor.stereo.v1.SessionEvent",
       encode_session_event({SessionState::IncompleteFinalization, "ORX1", 9, "recording worker failed", false, 77, 1}),
       R"({"state":"SESSION_STATE_INCOMPLETE_FINALIZATION","device_serial":"ORX1","host_time_ns":"9","detail":"recording worker failed"})"},
      {"settings", "velnor.stereo.v1.SettingSnapshot", encode_setting_snapshot(77, {{"a", "1"}, {"b", "\"x\""}}),
       R"({"device_timestamp_us":"77","values":[{"key":"a","value_json":"1"},{"key":"b","value_json":"\"x\""}]})"},
      {"frame_set", "velnor.stereo.v1.FrameSet", encode_frame_set(fs),
       R"({"frame_set_id":"42","device_timestamp_us":"1234567","members":[{"stream":"STREAM_DEPTH","sequence":"7","channel":"/velnor/depth/image_raw"},{"stream":"STREAM_LEFT_IR","sequence":"8","channel":"/velnor/left_ir/image_compressed"},{"stream":"STREAM_RIGHT_IR","sequence":"9","channel":"/velnor/right_ir/image_compressed"}],"selected_streams":["STREAM_DEPTH","STREAM_LEFT_IR","STREAM_RIGHT_IR"],"complete":true})"},
      {"raw_image", "foxglove.RawImage", encode_raw_image(1500000001, 2, 2, "16UC1", 4, depth, "velnor_depth"),
       R"({"timestamp":"1970-01-01T00:00:01.500000001Z","width":2,"height":2,"encoding":"16UC1","step":4,"data":"AQACAAMABAA=","frame_id":"velnor_depth"})"},
      {"compressed_image", "foxglove.CompressedImage", encode_compressed_image(3, jpeg, "jpeg", "velnor_left_ir"),
       R"({"timestamp":"1970-01-01T00:00:00.000000003Z","data":"/9gA/9k=","format":"jpeg","frame_id":"velnor_left_ir"})"},
      {"point_cloud", "foxglove.PointCloud", encode_point_cloud(0, "velnor_depth", xyz),
       R"({"timestamp":"1970-01-01T00:00:00Z","frame_id":"velnor_depth","pose":{"position":{},"orientation":{"w":1}},"point_stride":12,"fields":[{"name":"x","type":"FLOAT32"},{"name":"y","offset":4,"type":"FLOAT32"},{"name":"z","offset":8,"type":"FLOAT32"}],"data":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"},
      {"camera_calibration", "foxglove.CameraCalibration",
       encode_camera_calibration(1, 640, 384, "plumb_bob", d5, k, r, p, "velnor_depth"),
       R"({"timestamp":"1970-01-01T00:00:00.000000001Z","width":640,"height":384,"distortion_model":"plumb_bob","D":[0,0,0,0,0],"K":[400,0,320,0,410,192,0,0,1],"R":[1,0,0,0,1,0,0,0,1],"P":[400,0,320,0,0,410,192,0,0,0,1,0],"frame_id":"velnor_depth"})"},
      {"frame_transform", "foxglove.FrameTransform",
       encode_frame_transform(1, "velnor_left_ir", "velnor_right_ir", Vec3{0.05, 0, -0.001}, Quat{0, 1, 0, 0}),
       R"({"timestamp":"1970-01-01T00:00:00.000000001Z","parent_frame_id":"velnor_left_ir","child_frame_id":"velnor_right_ir","translation":{"x":0.05,"z":-0.001},"rotation":{"y":1}})"},
  };
}

class RecordingMessageDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RecordingMessageDecode, DecodesFromTheEmbeddedSchema) {
  const auto& c = GetParam();
  auto message = decoder().decode(c.schema, c.bytes);
  // A null result means the row failed to decode as its type.
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(json_of(*message), c.json);
  // Canonical proto3 bytes: re-serializing the decoded message gives the same bytes.
  std::string again;
  ASSERT_TRUE(message->SerializeToString(&again));
  // Matching the encoder's output also shows that it writes fields in number order and leaves out
  // exactly the fields proto3 leaves out.
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, RecordingMessageDecode, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecordingMessageBytes, TimestampAndZeroRules) {
  // Time zero: an empty Timestamp, two bytes (tag, length 0) at the front of the image.
  auto zero = encode_compressed_image(0, {}, "", "");
  EXPECT_EQ(zero, (std::vector<uint8_t>{0x0A, 0x00}));
  // Below one second: nanos only.
  auto nanos = encode_compressed_image(999, {}, "", "");
  EXPECT_EQ(nanos, (std::vector<uint8_t>{0x0A, 0x03, 0x10, 0xE7, 0x07}));
  // Depth calibration: five zero distortion coefficients still written, packed in 40 bytes.
  const double d5[5] = {0, 0, 0, 0, 0}, k[9] = {}, r[9] = {}, p[12] = {};
  // With time zero the first two bytes are the empty Timestamp, so the distortion field's tag
  // lands at index 2 and its length, five doubles of 8 bytes, at index 3.
  auto cal = encode_camera_calibration(0, 0, 0, "", d5, k, r, p, "");
  ASSERT_GE(cal.size(), 4u + 40);
  EXPECT_EQ(cal[2], 0x2A);  // field 5, length-delimited
  EXPECT_EQ(cal[3], 40);
  // A 640x384 depth image: step 1280, 491,520 data bytes.
  std::vector<uint8_t> depth(640 * 384 * 2);
  // 640 pixels of 2 bytes give the 1280-byte step, and 1280 x 384 = 491520 bytes of data.
  auto raw = decoder().decode("foxglove.RawImage", encode_raw_image(1, 640, 384, "16UC1", 1280, depth, "velnor_depth"));
  ASSERT_NE(raw, nullptr);
  const auto* d = raw->GetDescriptor();
  EXPECT_EQ(raw->GetReflection()->GetUInt32(*raw, d->FindFieldByName("step")), 1280u);
  EXPECT_EQ(raw->GetReflection()->GetString(*raw, d->FindFieldByName("data")).size(), 491520u);
  // A NaN component counts as present.
  auto nan = encode_frame_transform(0, "", "", Vec3{std::nan(""), 0, 0}, Quat{});
  auto decoded = decoder().decode("foxglove.FrameTransform", nan);
  ASSERT_NE(decoded, nullptr);
  EXPECT_NE(json_of(*decoded).find("\"translation\":{\"x\":\"NaN\"}"), std::string::npos) << json_of(*decoded);
}

// utf8_lossy puts one U+FFFD (EF BF BD) for each byte it cannot accept: one for a stray 0xFF, one
// for a lead byte cut off at the end, two for the overlong pair and three for the encoded
// surrogate; a valid four-byte sequence passes unchanged.
TEST(RecordingMessageBytes, DeviceTextsBecomeValidUtf8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"fw\xff"
       "1",
       "fw\xEF\xBF\xBD"
       "1"},
      {"\xC3\xA9t\xC3", "\xC3\xA9t\xEF\xBF\xBD"},                // truncated sequence at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong slash
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orx::base::utf8_lossy(c.in), c.out);
    // The cleaned text is then used as a serial and must decode, as proto3 string fields are
    // expected to hold valid UTF-8.
    auto bytes = encode_device_info({orx::base::utf8_lossy(c.in), 0, 0, "", "", ""});
    EXPECT_NE(decoder().decode("velnor.stereo.v1.DeviceInfo", bytes), nullptr) << c.in;
  }
}

}  // namespace
