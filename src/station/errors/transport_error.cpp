// Serial transport error values and their operator-facing texts.
#include "station/errors/transport_error.h"

#include <fmt/format.h>

#include "station/errors/duration_text.h"

namespace orx::station {

using TK = TransportError::Kind;

// Each factory starts from a default value and sets only its kind and the fields that kind's text
// reads; the rest stay zero or empty.
TransportError TransportError::io(SystemError e) {
  TransportError t;
  t.kind = TK::Io;
  t.os = std::move(e);
  return t;
}
TransportError TransportError::open(std::string port, std::string cause) {
  TransportError t;
  t.kind = TK::Open;
  t.port = std::move(port);
  t.text = std::move(cause);
  return t;
}
// A default TransportError already has kind Closed, and no other field is read for that kind, so
// nothing is set.
TransportError TransportError::closed() {
  return TransportError{};
}
TransportError TransportError::unsupported_baud(uint32_t baud) {
  TransportError t;
  t.kind = TK::UnsupportedBaud;
  t.baud = baud;
  return t;
}
TransportError TransportError::timed_out(std::string what, std::chrono::nanoseconds timeout) {
  TransportError t;
  t.kind = TK::TimedOut;
  t.text = std::move(what);
  t.timeout = timeout;
  return t;
}
// Both bytes are kept as given; the text prints them as two uppercase hex digits, so 10 and 255
// show as "got 0x0A, expected 0xFF".
TransportError TransportError::checksum_mismatch(uint8_t received, uint8_t computed) {
  TransportError t;
  t.kind = TK::ChecksumMismatch;
  t.received = received;
  t.computed = computed;
  return t;
}
TransportError TransportError::bad_frame(std::string text) {
  TransportError t;
  t.kind = TK::BadFrame;
  t.text = std::move(text);
  return t;
}
TransportError TransportError::payload_too_long(size_t count, size_t limit) {
  TransportError t;
  t.kind = TK::PayloadTooLong;
  t.count = count;
  t.limit = limit;
  return t;
}
TransportError TransportError::servo_id_out_of_range(unsigned id) {
  TransportError t;
  t.kind = TK::ServoIdOutOfRange;
  t.id = id;
  return t;
}
// The needed size goes in limit and the received size in count, the same two fields PayloadTooLong
// uses.
TransportError TransportError::reply_too_short(std::string what, size_t needed, size_t received) {
  TransportError t;
  t.kind = TK::ReplyTooShort;
  t.text = std::move(what);
  t.limit = needed;
  t.count = received;
  return t;
}

// Picks the text by kind and reads only the fields that kind's factory filled, so other fields set
// on the value never show.
std::string describe_transport_error(const TransportError& e) {
  switch (e.kind) {
    case TK::Io:
      return fmt::format("serial I/O error: {}", render_system_error(e.os));
    case TK::Open:
      return fmt::format("failed to open serial port {}: {}", e.port, e.text);
    case TK::Closed:
      return "transport is closed";
    case TK::UnsupportedBaud:
      return fmt::format("unsupported baud rate {}; Trovik uses 1_000_000", e.baud);
    case TK::TimedOut:
      return fmt::format("timed out after {} waiting for {}", format_short_duration(e.timeout), e.text);
    case TK::ChecksumMismatch:
      return fmt::format("checksum mismatch: got 0x{:02X}, expected 0x{:02X}", e.received, e.computed);
    case TK::BadFrame:
      return fmt::format("bad frame: {}", e.text);
    case TK::PayloadTooLong:
      return fmt::format("payload too long: {} bytes exceeds the {}-byte limit of the u8 length field", e.count,
                         e.limit);
    case TK::ServoIdOutOfRange:
      return fmt::format("servo id {} is out of range 1..=6", e.id);
    case TK::ReplyTooShort:
      // With what "status", needed 8 and received 3, this reads "status reply too short: need 8
      // bytes, got 3".
      return fmt::format("{} reply too short: need {} bytes, got {}", e.text, e.limit, e.count);
  }
  // Reached only when kind holds a value outside the listed enumerators, since every case above
  // returns.
  return "unknown transport error";
}

}  // namespace orx::station
