// The byte pipe under the camera's file service: one bulk OUT and one bulk IN endpoint with per-call time-outs.
// `FileServiceTransport` is what the protocol code talks to; the bulk-pipe implementation and the search for
// the camera's file-service interface live in file_service_transport.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file_service_protocol.h"
#include "platform/usb_device.h"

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
  virtual file_service::Outcome read(uint8_t* buffer, uint64_t capacity, uint64_t& received, uint32_t timeout_ms) = 0;
};

// The camera's file-service interface opened through the platform's USB layer, with its first bulk IN and
// bulk OUT pipes. Owns the interface; released when the transport is destroyed.
class WinUsbTransport final : public FileServiceTransport {
 public:
  WinUsbTransport(std::unique_ptr<platform::UsbInterface> usb, uint8_t in_pipe, uint8_t out_pipe);
  ~WinUsbTransport() override;

  // Writes go out in pieces of at most 65,536 bytes.
  file_service::Outcome write(const uint8_t* data, uint64_t length, uint32_t timeout_ms) override;
  // A single transfer of at most min(capacity, 4,294,967,295) bytes straight into the caller's buffer.
  file_service::Outcome read(uint8_t* buffer, uint64_t capacity, uint64_t& received, uint32_t timeout_ms) override;

 private:
  std::unique_ptr<platform::UsbInterface> usb_;
  uint8_t in_pipe_;
  uint8_t out_pipe_;
};

inline constexpr uint64_t kBulkWritePiece = 65'536;

// Finds the camera whose serial appears anywhere in `serial_text` (either case) and opens its file-service
// interface: first among generic USB device interfaces, then among the file-service interface class; a
// candidate must show class 0xFF, subclass 0x4F, protocol 0x52 and both bulk pipes. None: `error` says why.
std::unique_ptr<FileServiceTransport> open_winusb_transport(const std::string& serial_text, std::string& error);

// "<prefix>: <system message> (0x%08lx)" for a failed platform call; trailing CR/LF of the message removed.
std::string format_usb_error(const std::string& prefix, const platform::UsbResult& result);

}  // namespace orx
