// Test helper: reads an MCAP file back with @mcap/core (a Node script) and decodes its messages with
// libprotobuf's DynamicMessage from the schema data stored in the file itself.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orx::test {

struct ReadMessage {
  uint16_t channel_id = 0;
  uint32_t sequence = 0;
  uint64_t log_time = 0, publish_time = 0;
  std::string topic;
  std::vector<uint8_t> data;
};

struct Readback {
  nlohmann::json report;              // what the reader found (see read_mcap.mjs)
  std::vector<ReadMessage> messages;  // in log-time order, as the indexed reader returns them (or file order)
  std::string error;                  // non-empty when the reader refused the file
};

// Runs the reader on `path`. With `allow_unindexed` a file without summary or footer is read by the
// streaming reader alone (report["indexed"] false, messages in file order).
Readback read_mcap(const std::string& path, bool allow_unindexed = false);

// Decodes protobuf messages by schema name from a serialized FileDescriptorSet.
class SchemaDecoder {
 public:
  explicit SchemaDecoder(const std::vector<uint8_t>& descriptor_set);
  bool ok() const { return ok_; }
  const google::protobuf::DescriptorPool& pool() const { return pool_; }
  // The parsed message, or null when the name is unknown or the bytes do not parse.
  std::unique_ptr<google::protobuf::Message> decode(const std::string& full_name, const std::vector<uint8_t>& bytes);

 private:
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_{&pool_};
  bool ok_ = true;
};

std::vector<uint8_t> base64_decode(const std::string& text);

}  // namespace orx::test