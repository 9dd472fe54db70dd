// Wire-format rules of the file service: response checks, status words, records and chunk sizes.
#include <gtest/gtest.h>

#include <functional>

#include "file_service_protocol.h"

namespace fs = orx::file_service;

namespace {

// Builds a well-formed response with status 0, an empty message and optional data.
std::vector<uint8_t> ok_response(uint8_t opcode, uint32_t id, std::vector<uint8_t> data = {}) {
  return fs::encode_response(opcode, id, 0, "", data);
}

TEST(FileServiceHeader, EncodesLittleEndianFieldsAtTheirOffsets) {
  fs::Header h;
  h.opcode = fs::kUploadData;
  h.flags = 1;
  h.request_id = 0x04030201;
  h.payload_length = 0x00100000;
  h.offset = 0xA0B0C0D0;
  const auto b = fs::encode_header(h);
  // The 32-byte header is laid out as magic at 0, version 1 at 4, opcode at 5 (kUploadData is 3),
  // flags at 6, a zero byte at 7, request_id at 8, payload_length at 12 and offset at 16. Every
  // field is little-endian. The last 12 bytes are zero because aggregate initialisation zero-fills
  // the rest of the array.
  const std::array<uint8_t, 32> want{'O',  'R',  'X',  'B',  1,    3,    1,    0,    0x01, 0x02,
                                     0x03, 0x04, 0x00, 0x00, 0x10, 0x00, 0xD0, 0xC0, 0xB0, 0xA0};
  EXPECT_EQ(b, want);
  // Decoding the encoded header must give back the multi-byte fields unchanged.
  const fs::Header back = fs::decode_header(b);
  EXPECT_EQ(back.request_id, h.request_id);
  EXPECT_EQ(back.offset, h.offset);
}

// Each case damages a valid response in place. Its expected text names the refusal, and nullptr
// means the response must still be accepted.
struct ResponseCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> mutate;
  const char* error;  // nullptr: accepted
};

TEST(FileServiceResponse, MalformedAndTruncatedResponsesAreRefused) {
  const char* malformed = "device returned a malformed file-service response";
  const char* truncated = "device returned a truncated file-service response";
  const std::vector<ResponseCase> cases = {
      {"valid", [](auto&) {}, nullptr},
      {"31 bytes", [](auto& b) { b.resize(31); }, malformed},
      {"header only", [](auto& b) { b.resize(32); }, truncated},
      {"bad magic", [](auto& b) { b[3] = 'C'; }, malformed},
      {"version 2", [](auto& b) { b[4] = 2; }, malformed},
      {"opcode without bit 7", [](auto& b) { b[5] = 8; }, malformed},
      {"answer to another opcode", [](auto& b) { b[5] = 0x81; }, malformed},
      {"other request id", [](auto& b) { fs::put_u32(&b[8], 2); }, malformed},
      {"payload_length 99", [](auto& b) { fs::put_u32(&b[12], 99); }, truncated},
      {"one byte missing", [](auto& b) { b.pop_back(); }, truncated},
      {"payload_length near 2^32", [](auto& b) { fs::put_u32(&b[12], 0xFFFFFFF0u); }, truncated},
      {"flags, reserved and offset are not read",
       [](auto& b) {
         // These write into flags (6), byte 7, the first offset byte (16) and the last header byte
         // (31); none of them may change the result.
         b[6] = 9;
         b[7] = 9;
         b[16] = 9;
         b[31] = 9;
       },
       nullptr},
      {"trailing bytes beyond payload_length are ignored", [](auto& b) { b.push_back(0xEE); }, nullptr},
  };
  // Fewer than 32 bytes cannot hold a header and is malformed. A payload_length below the 100-byte
  // status block, or one larger than the bytes present, is truncated. The value near 2^32 checks
  // that adding it to the header size does not wrap round into an accepted length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so damage from earlier cases does not pile up.
    std::vector<uint8_t> bytes = ok_response(fs::kGetInfo, 1, {'a', '=', '1'});
    c.mutate(bytes);
    fs::Response r;
    const fs::Outcome out = fs::parse_response(bytes, fs::kGetInfo, 1, r);
    if (c.error) {
      EXPECT_EQ(out.code, fs::Code::protocol_error);
      EXPECT_EQ(out.message, c.error);
    } else {
      ASSERT_TRUE(out.ok()) << out.message;
      EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "a=1");
    }
  }
}

TEST(FileServiceResponse, PayloadOfExactlyTheStatusBlockGivesEmptyData) {
  fs::Response r;
  // When the payload is exactly the 100-byte status block, parsing gives status 0 and no data.
  ASSERT_TRUE(fs::parse_response(ok_response(fs::kHello, 1), fs::kHello, 1, r).ok());
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.data.empty());
}

TEST(FileServiceResponse, MessageEndsAtFirstZeroOrAfter96Bytes) {
  fs::Response r;
  auto bytes = fs::encode_response(fs::kUploadFinish, 3, 5, "flash\0ignored");
  ASSERT_TRUE(fs::parse_response(bytes, fs::kUploadFinish, 3, r).ok());
  EXPECT_EQ(r.message, "flash");
  // A 120-byte message comes back cut to its first 96 bytes.
  bytes = fs::encode_response(fs::kUploadFinish, 3, 5, std::string(120, 'm'));
  ASSERT_TRUE(fs::parse_response(bytes, fs::kUploadFinish, 3, r).ok());
  EXPECT_EQ(r.message, std::string(96, 'm'));
}

// Statuses 0 to 5 each have their own code. Any other value, up to 0xFFFFFFFF, becomes an
// unknown-status protocol_error. Each non-ok text is a fixed prefix, then ": ", then the device
// message, and ok has empty text.
TEST(FileServiceStatus, EveryStatusWordMapsToItsCodeAndText) {
  struct Case {
    uint32_t status;
    fs::Code code;
    const char* text;
  };
  const Case cases[] = {
      {0, fs::Code::ok, ""},
      {1, fs::Code::protocol_error, "device rejected the request: msg"},
      {2, fs::Code::busy, "device is busy: msg"},
      {3, fs::Code::io_error, "device I/O error: msg"},
      {4, fs::Code::invalid_argument, "device verification failed: msg"},
      {5, fs::Code::internal_error, "device install failed: msg"},
      {6, fs::Code::protocol_error, "device returned an unknown status: msg"},
      {7, fs::Code::protocol_error, "device returned an unknown status: msg"},
      {0xFFFFFFFF, fs::Code::protocol_error, "device returned an unknown status: msg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const fs::Outcome out = fs::status_to_outcome(c.status, "msg");
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.message, c.text);
  }
}

TEST(FileServiceRecords, HelloTextsAreCutAndZeroEnded) {
  // The hello data holds u32 fields at 0 and 4, a 24-byte text at 8, a u32 at 32 and a 16-byte
  // text at 36.
  std::array<uint8_t, fs::kHelloDataSize> data{};
  fs::put_u32(&data[0], 7);
  fs::put_u32(&data[4], 4096);
  std::fill(data.begin() + 8, data.begin() + 32, 'a');  // 24 bytes, no terminator
  fs::put_u32(&data[32], 9);
  std::fill(data.begin() + 36, data.begin() + 52, 'b');  // 16 bytes, no terminator
  const fs::HelloRecord r = fs::decode_hello(data);
  EXPECT_EQ(r.value0, 7u);
  EXPECT_EQ(r.max_transfer_bytes, 4096u);
  // With no terminator in the field, the decoder keeps one byte less than the field width: 23 of
  // 24 and 15 of 16.
  EXPECT_EQ(r.text0, std::string(23, 'a'));
  EXPECT_EQ(r.value1, 9u);
  EXPECT_EQ(r.text1, std::string(15, 'b'));
}

// In the begin record, kind is at byte 0 (kCalibration is 2), file_size is a u32 at 8 and sha256
// fills bytes 16 to 47. The name starts at 48, so 63 kept bytes plus the zero end at 111.
// 268,435,456 is 256 MiB.
TEST(FileServiceRecords, BeginRecordLayoutAndNameCut) {
  fs::BeginRecord b;
  b.kind = fs::kCalibration;
  b.file_size = 268'435'456;
  for (size_t i = 0; i < 32; ++i) b.sha256[i] = static_cast<uint8_t>(i + 1);
  b.file_name = std::string(70, 'n');
  const auto bytes = fs::encode_begin(b);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(fs::get_u32(&bytes[8]), 268'435'456u);
  EXPECT_EQ(bytes[16], 1);
  EXPECT_EQ(bytes[47], 32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[48])), std::string(63, 'n'));
  EXPECT_EQ(bytes[111], 0);
  EXPECT_EQ(fs::decode_begin(bytes).file_name, std::string(63, 'n'));
}

TEST(FileServiceChunks, ChunkSizeFollowsTheDeviceLimit) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 1048576}, {1, 1}, {4096, 4096}, {1048576, 1048576}, {1048577, 1048576}, {0xFFFFFFFF, 1048576}};
  for (auto [advertised, chunk] : cases) EXPECT_EQ(fs::chunk_size_for(advertised), chunk) << advertised;
}

}  // namespace
