// Encoding and checking of "ORXB" file-service messages. Both the library and the simulated camera use these
// functions, so a response the device builds is checked by exactly the rules the library applies.
#include "file_service_protocol.h"

#include <algorithm>
#include <cstring>

namespace orx::file_service {
namespace {

// Copies a text field that ends at its first zero byte or at the end of the field, keeping at most `keep` bytes.
std::string fixed_text(const uint8_t* p, size_t field, size_t keep) {
  // Callers choose keep: decode_hello passes one less than the field (24 and 23 for text0), so a
  // 24-byte run with no zero keeps 23 bytes, while parse_response and decode_begin keep the whole
  // field.
  const size_t limit = std::min(field, keep);
  size_t n = 0;
  while (n < limit && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

void put_text(uint8_t* p, size_t field, std::string_view text) {
  // At most field - 1 bytes are copied, and the destination arrays start zero-filled, so the
  // field's last byte stays zero. A 70-byte name in the 64-byte field keeps 63 bytes.
  const size_t n = std::min(field - 1, text.size());
  std::memcpy(p, text.data(), n);
}

}  // namespace

// The header layout is magic at bytes 0 to 3, then version, opcode, flags and a reserved byte at 4
// to 7. Request id, payload length and offset are little-endian words at 8, 12 and 16, and bytes
// 20 to 31 are reserved.
std::array<uint8_t, kHeaderSize> encode_header(const Header& h) {
  std::array<uint8_t, kHeaderSize> out{};
  std::copy(h.magic.begin(), h.magic.end(), out.begin());
  out[4] = h.version;
  out[5] = h.opcode;
  out[6] = h.flags;
  out[7] = h.reserved0;
  put_u32(&out[8], h.request_id);
  put_u32(&out[12], h.payload_length);
  put_u32(&out[16], h.offset);
  std::copy(h.reserved1.begin(), h.reserved1.end(), out.begin() + 20);
  return out;
}

Header decode_header(std::span<const uint8_t> b) {
  Header h;
  std::copy_n(b.begin(), 4, h.magic.begin());
  h.version = b[4];
  h.opcode = b[5];
  h.flags = b[6];
  h.reserved0 = b[7];
  h.request_id = get_u32(&b[8]);
  h.payload_length = get_u32(&b[12]);
  h.offset = get_u32(&b[16]);
  std::copy_n(b.begin() + 20, 12, h.reserved1.begin());
  return h;
}

Outcome parse_response(std::span<const uint8_t> received, uint8_t request_opcode, uint32_t request_id, Response& out) {
  static constexpr const char* kMalformed = "device returned a malformed file-service response";
  static constexpr const char* kTruncated = "device returned a truncated file-service response";
  // The checks run in order of size, then identity, then length. A request with opcode 3 and id 5
  // accepts only opcode 0x83 and id 5.
  if (received.size() < kHeaderSize) return Outcome::failure(Code::protocol_error, kMalformed);
  const Header h = decode_header(received);
  if (h.magic != kMagic || h.version != kVersion || h.opcode != static_cast<uint8_t>(request_opcode | kResponseBit) ||
      h.request_id != request_id) {
    return Outcome::failure(Code::protocol_error, kMalformed);
  }
  // 64-bit sum: a payload_length near 2^32 must not wrap into a small "enough bytes" figure.
  if (h.payload_length < kStatusBlockSize || received.size() < static_cast<uint64_t>(h.payload_length) + kHeaderSize) {
    return Outcome::failure(Code::protocol_error, kTruncated);
  }
  // Bytes after header plus payload_length are ignored. If payload_length is 150 and 200 bytes
  // arrived, data gets 50 bytes.
  const uint8_t* payload = received.data() + kHeaderSize;
  out.status = get_u32(payload);
  // The message may fill all 96 bytes with no zero byte and is still kept whole.
  out.message = fixed_text(payload + 4, kStatusMessageSize, kStatusMessageSize);
  out.data.assign(payload + kStatusBlockSize, payload + h.payload_length);
  return Outcome::success();
}

Outcome status_to_outcome(uint32_t status, std::string_view message) {
  const std::string text(message);
  // Status 1 and unknown words both give PROTOCOL_ERROR, and the device text is appended even when
  // it is empty. Status 4, for example, gives INVALID_ARGUMENT "device verification failed: " plus
  // the text.
  switch (status) {
    case 0:
      return Outcome::success();
    case 1:
      return Outcome::failure(Code::protocol_error, "device rejected the request: " + text);
    case 2:
      return Outcome::failure(Code::busy, "device is busy: " + text);
    case 3:
      return Outcome::failure(Code::io_error, "device I/O error: " + text);
    case 4:
      return Outcome::failure(Code::invalid_argument, "device verification failed: " + text);
    case 5:
      return Outcome::failure(Code::internal_error, "device install failed: " + text);
    default:
      return Outcome::failure(Code::protocol_error, "device returned an unknown status: " + text);
  }
}

std::vector<uint8_t> encode_response(uint8_t request_opcode, uint32_t request_id, uint32_t status,
                                     std::string_view message, std::span<const uint8_t> data) {
  Header h;
  h.opcode = static_cast<uint8_t>(request_opcode | kResponseBit);
  h.request_id = request_id;
  // payload_length counts the 100-byte status block plus the data. The zero-filled vector leaves
  // the unused message bytes zero.
  h.payload_length = static_cast<uint32_t>(kStatusBlockSize + data.size());
  std::vector<uint8_t> out(kHeaderSize + kStatusBlockSize + data.size(), 0);
  const auto header = encode_header(h);
  std::copy(header.begin(), header.end(), out.begin());
  put_u32(&out[kHeaderSize], status);
  // The message field need not be zero-ended when the text fills all 96 bytes.
  const size_t n = std::min(kStatusMessageSize, message.size());
  std::memcpy(&out[kHeaderSize + 4], message.data(), n);
  std::copy(data.begin(), data.end(), out.begin() + kHeaderSize + kStatusBlockSize);
  return out;
}

std::array<uint8_t, kHelloDataSize> encode_hello(const HelloRecord& r) {
  std::array<uint8_t, kHelloDataSize> out{};
  put_u32(&out[0], r.value0);
  put_u32(&out[4], r.max_transfer_bytes);
  put_text(&out[8], 24, r.text0);
  put_u32(&out[32], r.value1);
  put_text(&out[36], 16, r.text1);
  return out;
}

HelloRecord decode_hello(std::span<const uint8_t> d) {
  HelloRecord r;
  r.value0 = get_u32(&d[0]);
  r.max_transfer_bytes = get_u32(&d[4]);
  r.text0 = fixed_text(&d[8], 24, 23);
  r.value1 = get_u32(&d[32]);
  r.text1 = fixed_text(&d[36], 16, 15);
  return r;
}

uint32_t chunk_size_for(uint32_t max_transfer_bytes) {
  // An advertised maximum of 0 or more than 1 MiB becomes 1 MiB. An advertised 65,536 is used as
  // it is.
  return (max_transfer_bytes == 0 || max_transfer_bytes > kMaxChunkBytes) ? kMaxChunkBytes : max_transfer_bytes;
}

// The record holds kind at byte 0, a little-endian size at 8, the digest at 16 to 47 and the name
// at 48 to 111. Bytes 1 to 7 and 12 to 15 stay zero.
std::array<uint8_t, kBeginRecordSize> encode_begin(const BeginRecord& r) {
  std::array<uint8_t, kBeginRecordSize> out{};
  out[0] = r.kind;
  put_u32(&out[8], r.file_size);
  std::copy(r.sha256.begin(), r.sha256.end(), out.begin() + 16);
  put_text(&out[48], kBeginNameField, r.file_name);
  return out;
}

BeginRecord decode_begin(std::span<const uint8_t> b) {
  BeginRecord r;
  r.kind = b[0];
  r.file_size = get_u32(&b[8]);
  std::copy_n(b.begin() + 16, 32, r.sha256.begin());
  // Decoding keeps all 64 bytes when no zero byte is found, although encode_begin writes at most
  // 63.
  r.file_name = fixed_text(&b[48], kBeginNameField, kBeginNameField);
  return r;
}

}  // namespace orx::file_service
