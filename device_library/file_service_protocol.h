// Wire format of the camera's "ORXB" file service: request headers, the response status block, the HELLO and
// UPLOAD_BEGIN records, chunk sizing and the mapping of device status words to library status codes.
// Pure byte work shared by the library's host side and the simulated device end; nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orx::file_service {

// Library status codes, numbered as the flat interface numbers them.
enum class Code : int32_t {
  ok = 0,
  invalid_argument = 1,
  not_found = 2,
  unsupported = 3,
  busy = 4,
  timeout = 5,
  io_error = 6,
  protocol_error = 7,
  buffer_too_small = 8,
  internal_error = 9,
};

// The result of every exchange: a code and, on failure, the text that becomes the thread's last error.
struct Outcome {
  Code code = Code::ok;
  std::string message;

  bool ok() const { return code == Code::ok; }
  static Outcome success() { return {}; }
  static Outcome failure(Code c, std::string text) { return {c, std::move(text)}; }
};

inline constexpr std::array<uint8_t, 4> kMagic{'O', 'R', 'X', 'B'};
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kResponseBit = 0x80;
inline constexpr size_t kHeaderSize = 32;
inline constexpr size_t kStatusBlockSize = 100;
inline constexpr size_t kStatusMessageSize = 96;
inline constexpr size_t kMaxResponseData = 1024;
inline constexpr size_t kMaxResponseBytes = kHeaderSize + kStatusBlockSize + kMaxResponseData;  // 1,156
inline constexpr size_t kHelloDataSize = 52;
inline constexpr size_t kBeginRecordSize = 112;
inline constexpr size_t kBeginNameField = 64;
inline constexpr uint32_t kMaxChunkBytes = 1u << 20;
inline constexpr uint64_t kMaxUploadBytes = 268'435'456;  // 256 MiB
inline constexpr uint64_t kMaxRequestPayload = 1u << 20;

enum Opcode : uint8_t {
  kHello = 1,
  kUploadBegin = 2,
  kUploadData = 3,
  kUploadFinish = 4,
  kUploadAbort = 5,
  kGetInfo = 8,
};

enum FileKind : uint8_t { kFirmware = 1, kCalibration = 2 };

// Time-outs of one exchange, in milliseconds. The defaults are the service's; tests shrink them so that
// an expiring time-out can be shown in well under a second.
struct Timeouts {
  uint32_t header_write = 5'000;
  uint32_t payload_write = 20'000;
  uint32_t hello_response = 5'000;
  uint32_t request_response = 60'000;
  uint32_t begin_response = 10'000;
  uint32_t data_write = 20'000;
  uint32_t data_response = 20'000;
  uint32_t finish_response = 120'000;
  uint32_t abort_write = 5'000;
};

struct Header {
  std::array<uint8_t, 4> magic = kMagic;
  uint8_t version = kVersion;
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint8_t reserved0 = 0;
  uint32_t request_id = 0;
  uint32_t payload_length = 0;
  uint32_t offset = 0;
  std::array<uint8_t, 12> reserved1{};
};

std::array<uint8_t, kHeaderSize> encode_header(const Header& header);
// Decodes the 32 bytes at the start of `bytes`, which must hold at least kHeaderSize.
Header decode_header(std::span<const uint8_t> bytes);

// A response that passed the header checks: its status word, the device's message and the data after the
// status block.
struct Response {
  uint32_t status = 0;
  std::string message;
  std::vector<uint8_t> data;
};

// Checks one received response against the request it answers and splits it. Malformed and truncated
// responses give PROTOCOL_ERROR with their texts; the status word is not interpreted here.
Outcome parse_response(std::span<const uint8_t> received, uint8_t request_opcode, uint32_t request_id, Response& out);

// Maps a non-zero device status word to the library's code and text (prefix + device message).
Outcome status_to_outcome(uint32_t status, std::string_view message);

// Builds a complete response message as the device sends it: header, status block, data.
std::vector<uint8_t> encode_response(uint8_t request_opcode, uint32_t request_id, uint32_t status,
                                     std::string_view message, std::span<const uint8_t> data = {});

struct HelloRecord {
  uint32_t value0 = 0;
  uint32_t max_transfer_bytes = 0;
  std::string text0;  // at most 23 bytes kept
  uint32_t value1 = 0;
  std::string text1;  // at most 15 bytes kept
};

std::array<uint8_t, kHelloDataSize> encode_hello(const HelloRecord& hello);
// `data` must hold at least kHelloDataSize bytes.
HelloRecord decode_hello(std::span<const uint8_t> data);

// The chunk size an upload uses for the device's advertised maximum.
uint32_t chunk_size_for(uint32_t max_transfer_bytes);

struct BeginRecord {
  uint8_t kind = 0;
  uint32_t file_size = 0;
  std::array<uint8_t, 32> sha256{};
  std::string file_name;  // cut to 63 bytes when encoded
};

std::array<uint8_t, kBeginRecordSize> encode_begin(const BeginRecord& begin);
// `bytes` must hold kBeginRecordSize bytes. The name runs to its first zero byte.
BeginRecord decode_begin(std::span<const uint8_t> bytes);

// Little-endian helpers shared by both ends.
inline void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace orx::file_service
