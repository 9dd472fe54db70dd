// The file-service transport over the platform's bulk pipes: the search for the camera's vendor interface by
// serial and interface descriptor, and writes and reads that set the pipe's time-out on every call.
#include "file_service_transport.h"

#include <cinttypes>
#include <cstdio>

#include "camera_enumeration.h"
#include "platform/guid.h"

namespace orx {

namespace fs = file_service;

// The code text needs at most 14 bytes: " (0x", eight hex digits, ")" and a NUL. An error code of
// 5 gives " (0x00000005)".
std::string format_usb_error(const std::string& prefix, const platform::UsbResult& result) {
  std::string message = result.error_message;
  while (!message.empty() && (message.back() == '\r' || message.back() == '\n')) message.pop_back();
  char code[24];
  std::snprintf(code, sizeof code, " (0x%08" PRIx32 ")", result.error_code);
  return prefix + ": " + message + code;
}

WinUsbTransport::WinUsbTransport(std::unique_ptr<platform::UsbInterface> usb, uint8_t in_pipe, uint8_t out_pipe)
    : usb_(std::move(usb)), in_pipe_(in_pipe), out_pipe_(out_pipe) {}

WinUsbTransport::~WinUsbTransport() = default;

fs::Outcome WinUsbTransport::write(const uint8_t* data, uint64_t length, uint32_t timeout_ms) {
  // The time-out is a setting of the pipe, so it is set again on every call; otherwise an earlier
  // call's value would govern this one.
  const platform::UsbResult policy = usb_->set_pipe_timeout(out_pipe_, timeout_ms);
  if (!policy.ok)
    return fs::Outcome::failure(fs::Code::io_error, format_usb_error("WinUSB pipe timeout setup failed", policy));
  uint64_t sent = 0;
  // A length of 0 sends nothing and succeeds. When every piece goes out whole, 150,000 bytes leave
  // as 65,536, 65,536 and 18,928. A short transfer only advances sent, and the next piece starts
  // where it stopped.
  while (sent < length) {
    const size_t piece = static_cast<size_t>(std::min(length - sent, kBulkWritePiece));
    size_t transferred = 0;
    const platform::UsbResult r = usb_->write_pipe(out_pipe_, data + sent, piece, transferred);
    if (!r.ok) return fs::Outcome::failure(fs::Code::io_error, format_usb_error("WinUSB bulk write failed", r));
    // A transfer that succeeds with no bytes would otherwise repeat forever.
    if (transferred == 0) return fs::Outcome::failure(fs::Code::io_error, "WinUSB bulk write returned zero bytes");
    sent += transferred;
  }
  return fs::Outcome::success();
}

fs::Outcome WinUsbTransport::read(uint8_t* buffer, uint64_t capacity, uint64_t& received, uint32_t timeout_ms) {
  const platform::UsbResult policy = usb_->set_pipe_timeout(in_pipe_, timeout_ms);
  if (!policy.ok)
    return fs::Outcome::failure(fs::Code::io_error, format_usb_error("WinUSB pipe timeout setup failed", policy));
  size_t transferred = 0;
  const platform::UsbResult r =
      usb_->read_pipe(in_pipe_, buffer, static_cast<size_t>(std::min<uint64_t>(capacity, 0xFFFFFFFFull)), transferred);
  if (!r.ok) return fs::Outcome::failure(fs::Code::io_error, format_usb_error("WinUSB bulk read failed", r));
  // A short read is not an error; this count is how the caller learns its length.
  received = transferred;
  return fs::Outcome::success();
}

namespace {

// Opens one candidate path; null when it is not the camera's file-service interface with both bulk pipes.
std::unique_ptr<FileServiceTransport> try_candidate(const std::string& path) {
  platform::UsbOpenResult opened = platform::open_usb_interface(path);
  // A path that fails to open at any stage is skipped silently, and the search goes on.
  if (opened.stage != platform::UsbOpenStage::Opened || !opened.usb) return nullptr;
  platform::InterfaceDescriptor d;
  // Zero endpoints are refused here, since no pipe pair could then be found.
  if (!opened.usb->query_interface_settings(0, d) || d.interface_class != 0xFF || d.interface_subclass != 0x4F ||
      d.interface_protocol != 0x52 || d.endpoint_count == 0) {
    return nullptr;
  }
  int in_pipe = -1;
  int out_pipe = -1;
  // Endpoints are scanned in order, and the scan stops once both directions are found, so the
  // first bulk pipe of each direction wins. Non-bulk pipes and failed queries are skipped.
  for (uint8_t i = 0; i < d.endpoint_count && (in_pipe < 0 || out_pipe < 0); ++i) {
    platform::PipeInfo pipe;
    if (!opened.usb->query_pipe(0, i, pipe) || pipe.type != platform::PipeType::Bulk) continue;
    // Bit 7 of a USB endpoint address marks the IN direction: 0x81 is IN, 0x01 is OUT.
    if ((pipe.pipe_id & 0x80) != 0) {
      if (in_pipe < 0) in_pipe = pipe.pipe_id;
    } else if (out_pipe < 0) {
      out_pipe = pipe.pipe_id;
    }
  }
  if (in_pipe < 0 || out_pipe < 0) return nullptr;
  return std::make_unique<WinUsbTransport>(std::move(opened.usb), static_cast<uint8_t>(in_pipe),
                                           static_cast<uint8_t>(out_pipe));
}

}  // namespace

std::unique_ptr<FileServiceTransport> open_winusb_transport(const std::string& serial_text, std::string& error) {
  const std::optional<std::string> wanted = extract_device_serial(serial_text);
  if (!wanted) {
    error = "Device serial is not ORX followed by 16 hex digits";
    return nullptr;
  }
  // A rejected candidate does not end the search; the next path, and then the next class, is
  // tried.
  for (const platform::Guid& interface_class :
       {platform::kDeviceInterfaceUsbDevice, platform::kDeviceInterfaceFileService}) {
    for (const std::string& path : platform::enumerate_device_interfaces(interface_class)) {
      const std::optional<std::string> serial = extract_device_serial(path);
      // A path whose serial cannot be read, or differs, is skipped without being opened.
      if (!serial || *serial != *wanted) continue;
      if (auto transport = try_candidate(path)) return transport;
    }
  }
  // On success `error` is left untouched.
  error = "No WinUSB file service interface found for serial " + serial_text;
  return nullptr;
}

}  // namespace orx
