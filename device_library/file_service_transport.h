// The byte pipe under the camera's file service: one bulk OUT and one bulk IN endpoint with per-call time-outs.
// `FileServiceTransport` is what the protocol code talks to; the bulk-pipe implementation and the search for
// the camera's file-service interface live in file_service_transport.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file_service_protocol.h"

namespace orx {

class FileServiceTransport {
 public:
  virtual ~FileServiceTransport() = default;
  FileServiceTransport() = default;
  FileServiceTransport(const FileServiceTransport&) = delete;
  FileServiceTransport& operator=(const FileServiceTransport&) = delete;

  // Sends all `length` bytes or fails; each call runs with its own time-out.
  virtual file_service::Outcome write(const uint8_t* data, uint64_t length, uint32_t timeout_ms) = 0;
  // One transfer of at most `capacity` bytes; `received` is written only on success.
  virtual file_service::Outcome read(uint8_t* buffer, uint64_t capacity, uint64_t& received,
                                     uint32_t timeout_ms) = 0;
};

}  // namespace orx
