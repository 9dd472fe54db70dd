// The exchanges of the camera's file service over an open transport: HELLO, the generic request (also GET_INFO),
// one response read with its checks, and the upload of a local file with its SHA-256 digest and progress.
// The flat `orx_device_*` functions open a transport per call and run one of these on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_service_protocol.h"
#include "file_service_transport.h"

namespace orx::file_service {

using ProgressCallback = void (*)(uint64_t sent, uint64_t total, void* user);

// One response read of at most 1,156 bytes, checked against the request's opcode and id. A non-zero status
// word ends in its mapped outcome; `out` then still holds the status and the device's message.
Outcome read_response(FileServiceTransport& transport, uint8_t opcode, uint32_t request_id, uint32_t timeout_ms,
                      Response& out);

Outcome hello(FileServiceTransport& transport, HelloRecord& out, const Timeouts& timeouts = {});

// Request id 1; copies min(n, capacity) response data bytes and reports the full length n. More data than the
// capacity gives INVALID_ARGUMENT "response truncated: buffer too small" after the copy.
Outcome request(FileServiceTransport& transport, uint8_t opcode, const uint8_t* payload, uint64_t payload_length,
                uint8_t* response, uint64_t capacity, uint64_t* response_length, const Timeouts& timeouts = {});

struct UploadArgs {
  uint8_t kind = 0;
  std::string path;
  uint8_t finish_flag = 1;
  ProgressCallback progress = nullptr;
  void* user = nullptr;
  char* message = nullptr;  // the device's UPLOAD_FINISH text, zero-ended, when capacity > 0
  size_t message_capacity = 0;
};

Outcome upload(FileServiceTransport& transport, const UploadArgs& args, const Timeouts& timeouts = {});

}  // namespace orx::file_service
