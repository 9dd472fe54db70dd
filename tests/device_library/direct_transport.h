// A transport wired straight to a simulated file-service device, without the platform's bulk pipes: lets the
// protocol tests drive every exchange and inject faults, including a local file that shrinks mid-upload.
#pragma once

#include <functional>
#include <vector>

#include "file_service_transport.h"
#include "platform/sim/sim_file_service.h"

namespace orx::test {

class DirectTransport : public FileServiceTransport {
 public:
  explicit DirectTransport(sim::SimFileService& device) : device_(device) {}

  file_service::Outcome write(const uint8_t* data, uint64_t length, uint32_t timeout_ms) override {
    write_timeouts.push_back(timeout_ms);
    if (before_write) before_write();
    device_.receive({data, static_cast<size_t>(length)});
    return {};
  }

  file_service::Outcome read(uint8_t* buffer, uint64_t capacity, uint64_t& received, uint32_t timeout_ms) override {
    read_timeouts.push_back(timeout_ms);
    read_capacities.push_back(capacity);
    std::vector<uint8_t> bytes;
    if (!device_.send(bytes, static_cast<size_t>(capacity), timeout_ms)) {
      return file_service::Outcome::failure(file_service::Code::io_error, "bulk read timed out");
    }
    std::copy(bytes.begin(), bytes.end(), buffer);
    received = bytes.size();
    if (after_read) after_read();
    return {};
  }

  std::function<void()> before_write;
  std::function<void()> after_read;
  std::vector<uint32_t> write_timeouts;
  std::vector<uint32_t> read_timeouts;
  std::vector<uint64_t> read_capacities;

 private:
  sim::SimFileService& device_;
};

}  // namespace orx::test