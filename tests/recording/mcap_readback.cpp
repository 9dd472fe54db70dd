// Runs the Node reader with the project's own installation of @mcap/core and loads its results.
#include "recording/mcap_readback.h"

#include <google/protobuf/descriptor.pb.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace orx::test {

// Each alphabet character adds 6 bits, and a byte is emitted whenever 8 or more bits are pending.
// For example, "AAEC" gives 0x00, 0x01, 0x02. Decoding stops at the first '=', and characters
// outside the alphabet, such as newlines, are skipped.
std::vector<uint8_t> base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const auto v = alphabet.find(c);
    if (v == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  return out;
}

Readback read_mcap(const std::string& path, bool allow_unindexed) {
  Readback result;
  const std::string side = path + ".messages.bin";
  // Standard error is merged into the output, so a failing run's diagnostics end up in
  // result.error.
  const std::string command = "node '" ORX_MCAP_READER "' '" + path + "' '" + side + "'" +
                              (allow_unindexed ? " --allow-unindexed" : "") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    result.error = "cannot start node";
    return result;
  }
  std::string output;
  std::array<char, 65536> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  // Only a zero exit status counts as success. Any other status returns the whole output as the
  // error.
  const int status = ::pclose(pipe);
  if (status != 0) {
    result.error = "reader failed: " + output;
    return result;
  }
  try {
    result.report = nlohmann::json::parse(output);
  } catch (const std::exception& e) {
    result.error = std::string("reader output is not JSON: ") + e.what() + "\n" + output.substr(0, 2000);
    return result;
  }
  std::map<uint16_t, std::string> topics;
  // This maps channel ids to topics so that each raw record below can be given its topic name.
  for (const auto& c : result.report["channels"]) topics[c["id"].get<uint16_t>()] = c["topic"].get<std::string>();

  std::ifstream in(side, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The side file is read in full before it is deleted.
  std::remove(side.c_str());
  auto le = [&](std::size_t at, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) v |= uint64_t{bytes[at + i]} << (8 * i);
    return v;
  };
  // Each record has a 26-byte little-endian header: 2-byte channel, 4-byte sequence, 8-byte log
  // time, 8-byte publish time and a 4-byte payload size, followed by the payload. A tail shorter
  // than a header ends the loop.
  for (std::size_t at = 0; at + 26 <= bytes.size();) {
    ReadMessage m;
    m.channel_id = static_cast<uint16_t>(le(at, 2));
    m.sequence = static_cast<uint32_t>(le(at + 2, 4));
    m.log_time = le(at + 6, 8);
    m.publish_time = le(at + 14, 8);
    const std::size_t size = le(at + 22, 4);
    m.data.assign(bytes.begin() + at + 26, bytes.begin() + at + 26 + size);
    // An id missing from the report's channels gets an empty topic.
    m.topic = topics[m.channel_id];
    result.messages.push_back(std::move(m));
    at += 26 + size;
  }
  return result;
}

// Files are built in set order, and a file whose imports are not yet in the pool fails to build.
// Any parse or build failure leaves ok() false, while the files that did build stay usable.
SchemaDecoder::SchemaDecoder(const std::vector<uint8_t>& descriptor_set) {
  google::protobuf::FileDescriptorSet set;
  if (!set.ParseFromArray(descriptor_set.data(), static_cast<int>(descriptor_set.size()))) {
    ok_ = false;
    return;
  }
  for (const auto& file : set.file())
    if (!pool_.BuildFile(file)) ok_ = false;
}

std::unique_ptr<google::protobuf::Message> SchemaDecoder::decode(const std::string& full_name,
                                                                 const std::vector<uint8_t>& bytes) {
  const auto* descriptor = pool_.FindMessageTypeByName(full_name);
  if (!descriptor) return nullptr;
  // The message's type comes from factory_, which is bound to pool_, so it lives only as long as
  // this decoder.
  std::unique_ptr<google::protobuf::Message> message(factory_.GetPrototype(descriptor)->New());
  if (!message->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return nullptr;
  return message;
}

}  // namespace orx::test
