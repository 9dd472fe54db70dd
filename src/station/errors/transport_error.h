// The failures of the serial link to the arm: opening the port, reading and writing it, and
// framing its replies, each with the text the operator sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "station/errors/system_error.h"

namespace orx::station {

struct TransportError {
  enum class Kind {
    Io,
    Open,
    Closed,
    UnsupportedBaud,
    TimedOut,
    ChecksumMismatch,
    BadFrame,
    PayloadTooLong,
    ServoIdOutOfRange,
    ReplyTooShort,
  };
  Kind kind = Kind::Closed;
  SystemError os;                      // Io
  std::string port;                    // Open
  std::string text;                    // Open cause, TimedOut what, BadFrame text, ReplyTooShort what
  std::chrono::nanoseconds timeout{};  // TimedOut
  uint32_t baud = 0;                   // UnsupportedBaud
  uint8_t received = 0, computed = 0;  // ChecksumMismatch
  size_t count = 0, limit = 0;         // PayloadTooLong; ReplyTooShort (count = received, limit = needed)
  unsigned id = 0;                     // ServoIdOutOfRange

  static TransportError io(SystemError e);
  static TransportError open(std::string port, std::string cause);
  static TransportError closed();
  static TransportError unsupported_baud(uint32_t baud);
  static TransportError timed_out(std::string what, std::chrono::nanoseconds timeout);
  static TransportError checksum_mismatch(uint8_t received, uint8_t computed);
  static TransportError bad_frame(std::string text);
  static TransportError payload_too_long(size_t count, size_t limit);
  static TransportError servo_id_out_of_range(unsigned id);
  static TransportError reply_too_short(std::string what, size_t needed, size_t received);
};

std::string describe_transport_error(const TransportError& e);

}  // namespace orx::station