// A long random run of the response parser and of the device end: random bytes, and valid messages with
// random damage, must never crash, read out of bounds or accept a response that breaks the rules.
#include <gtest/gtest.h>

#include <random>

#include "file_service_protocol.h"
#include "platform/sim/sim_file_service.h"

namespace fs = orx::file_service;

namespace {

TEST(FileServiceFuzz, ResponseParserSurvivesRandomAndDamagedInput) {
  // The fixed seed replays the same inputs on every run, so any failure can be reproduced.
  std::mt19937 rng(20261213);
  const int rounds = 200'000;
  int accepted = 0;
  for (int i = 0; i < rounds; ++i) {
    std::vector<uint8_t> bytes;
    // The opcode (0 to 9) and id (0 to 3) are both what the parser is told to expect and what
    // encode_response is given, so undamaged messages can pass.
    const uint8_t opcode = static_cast<uint8_t>(rng() % 10);
    const uint32_t id = rng() % 4;
    if (rng() % 3 == 0) {
      // One round in three is pure noise, from empty up to kMaxResponseBytes inclusive.
      bytes.resize(rng() % (fs::kMaxResponseBytes + 1));
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    } else {
      std::vector<uint8_t> data(rng() % (fs::kMaxResponseData + 1));
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      std::string msg(rng() % 120, 'm');
      // The status runs from 0 to 7 and the message up to 119 bytes, which is longer than the 96
      // bytes an accepted response may keep.
      bytes = fs::encode_response(opcode, id, rng() % 8, msg, data);
      // Zero to three bytes are overwritten, and an overwrite may repeat the old value, so some
      // damaged messages stay valid.
      for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips) {
        bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      }
      // A quarter of the encoded messages are also cut to any length from 0 to full.
      if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
    }
    // Exactly sized copy so AddressSanitizer sees any read past the received bytes.
    std::vector<uint8_t> exact(bytes);
    exact.shrink_to_fit();
    fs::Response r;
    const fs::Outcome out = fs::parse_response(exact, opcode, id, r);
    if (out.ok()) {
      ++accepted;
      const fs::Header h = fs::decode_header(exact);
      // An accepted response must echo the opcode with bit 7 set and the same id. Its payload must
      // hold at least the 100-byte status block, and the data must be exactly the rest.
      ASSERT_EQ(h.opcode, opcode | 0x80);
      ASSERT_EQ(h.request_id, id);
      ASSERT_GE(h.payload_length, 100u);
      ASSERT_EQ(r.data.size() + 100, h.payload_length);
      ASSERT_LE(r.message.size(), 96u);
    } else {
      // Any refusal must be a protocol_error that carries a text.
      ASSERT_EQ(out.code, fs::Code::protocol_error);
      ASSERT_FALSE(out.message.empty());
    }
  }
  // This proves the damage rate still lets valid messages through, so the checks in the accepted
  // branch really ran.
  EXPECT_GT(accepted, 0);
}

TEST(FileServiceFuzz, DeviceEndSurvivesRandomRequestStreams) {
  std::mt19937 rng(7);
  orx::sim::SimFileService device;
  for (int i = 0; i < 20'000; ++i) {
    fs::Header h;
    h.opcode = static_cast<uint8_t>(rng() % 10);
    h.request_id = rng() % 5;
    h.flags = static_cast<uint8_t>(rng() % 3);
    // One request in three carries a random nonzero offset.
    h.offset = rng() % 3 == 0 ? rng() : 0;
    std::vector<uint8_t> payload(rng() % 200);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    // Half the UploadBegin requests get a payload of exactly kBeginRecordSize, so the device
    // parses begin records instead of only refusing the size.
    if (h.opcode == fs::kUploadBegin && rng() % 2) payload.resize(fs::kBeginRecordSize);
    // One header in 16 claims a random payload_length that disagrees with the bytes actually sent.
    h.payload_length = rng() % 16 == 0 ? rng() : static_cast<uint32_t>(payload.size());
    auto head = fs::encode_header(h);
    // One header in 20 has a random byte flipped by XOR.
    if (rng() % 20 == 0) head[rng() % head.size()] ^= static_cast<uint8_t>(rng());
    device.receive(head);
    device.receive(payload);
    // Responses are drained until send reports none left, and each must fit in kMaxResponseBytes.
    std::vector<uint8_t> out;
    while (device.send(out, fs::kMaxResponseBytes, 0)) ASSERT_LE(out.size(), fs::kMaxResponseBytes);
  }
}

}  // namespace
