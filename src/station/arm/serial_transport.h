// The arm's serial link: a raw 8N1 terminal at 1,000,000 baud, request frames
// (FF FF id len instr params checksum), reply parsing and the serial-port listing.
// One owner at a time: the arm worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "station/errors/errors.h"
#include "station/errors/result.h"

namespace orx::station {

inline constexpr size_t kMaxFrameParams = 253;
inline constexpr uint8_t kBroadcastId = 0xFF;

struct ArmReplyFrame {
  uint8_t id = 0;
  uint8_t length = 0;
  uint8_t echo = 0;
  std::vector<uint8_t> params;
  uint8_t checksum = 0;
  uint8_t computed = 0;  // what the checksum should have been
};

// checksum = NOT(id + length + instruction/echo + params) modulo 256
uint8_t arm_frame_checksum(uint8_t id, uint8_t length, uint8_t instr, const std::vector<uint8_t>& params);
Result<std::vector<uint8_t>, TransportError> build_arm_frame(uint8_t id, uint8_t instr,
                                                             const std::vector<uint8_t>& params);

// The reply state machine, one byte per step; a completed frame comes out of feed().
class ReplyParser {
 public:
  std::optional<ArmReplyFrame> feed(uint8_t byte);
  void reset();

 private:
  int state_ = 0;
  uint8_t id_ = 0, length_ = 0, echo_ = 0;
  std::vector<uint8_t> buffer_;
};

class SerialTransport {
 public:
  SerialTransport() = default;
  SerialTransport(SerialTransport&& other) noexcept;
  SerialTransport& operator=(SerialTransport&& other) noexcept;
  SerialTransport(const SerialTransport&) = delete;
  SerialTransport& operator=(const SerialTransport&) = delete;
  ~SerialTransport();

  bool is_open() const { return fd_ >= 0; }
  void close();
  const std::string& port_name() const { return port_; }

  std::chrono::milliseconds write_timeout{100};
  std::chrono::milliseconds default_reply_timeout{100};
  std::chrono::milliseconds position_read_timeout{500};

 private:
  friend Result<SerialTransport, TransportError> open_serial_transport(const std::string& port);
  friend Result<std::vector<uint8_t>, TransportError> write_arm_frame(SerialTransport&, uint8_t, uint8_t,
                                                                      const std::vector<uint8_t>&);
  friend Result<std::optional<ArmReplyFrame>, TransportError> arm_transaction(SerialTransport&, uint8_t,
                                                                              const std::vector<uint8_t>&, bool, bool,
                                                                              const std::vector<uint8_t>&,
                                                                              std::optional<std::chrono::milliseconds>);

  int fd_ = -1;
  std::string port_;
  ReplyParser parser_;
};

// Opens a character device that is a terminal, exclusively, raw 8N1 at 1,000,000 baud with DTR and
// RTS raised, and purges both directions.
Result<SerialTransport, TransportError> open_serial_transport(const std::string& port);

// Writes one frame within the write time-out and reads nothing; returns the bytes written.
Result<std::vector<uint8_t>, TransportError> write_arm_frame(SerialTransport& t, uint8_t id, uint8_t instr,
                                                             const std::vector<uint8_t>& params);

// Writes one request to id 0xFF and, when a reply is expected, returns the first reply whose echo and
// id match. Input that arrived before the request is discarded first, so a late answer to an earlier
// request is never taken for this one.
Result<std::optional<ArmReplyFrame>, TransportError> arm_transaction(SerialTransport& t, uint8_t instr,
                                                                     const std::vector<uint8_t>& params,
                                                                     bool expect_reply, bool read_echo,
                                                                     const std::vector<uint8_t>& accepted_ids,
                                                                     std::optional<std::chrono::milliseconds> timeout);

struct SerialPortInfo {
  std::string path;
  std::string kind;  // "usb-acm" or "usb-serial"
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> product_id;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  std::optional<std::string> driver;
};

struct SerialPortListing {
  std::vector<SerialPortInfo> ports;
  std::optional<std::string> note;
};

// The simulated USB bus (ORX_SIM_DIR), when one is set.
std::optional<std::filesystem::path> sim_usb_bus_from_env();

// USB serial ports (ttyACM*, ttyUSB*) with their vendor and product ids, read from sysfs, plus the
// adapters plugged into the simulated USB bus (`<name>.serial.toml` files written by orx-servo-sim).
// An adapter is listed only while its terminal exists and its serving process (`pid`) still runs.
SerialPortListing list_serial_ports(const std::filesystem::path& sysfs_root = "/sys",
                                    const std::optional<std::filesystem::path>& sim_bus = sim_usb_bus_from_env());

}  // namespace orx::station