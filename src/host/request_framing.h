// Where a request's body ends, read from its head before the HTTP library sees it: a connection carries
// requests back to back, so the server must know each one's end itself, and any head whose length could
// be read two ways is refused rather than guessed at. Read as the library reads a head (the name is what
// precedes the first colon, a header line counts only when it ends in CRLF), but stricter: a value the
// library would have to decode or read loosely is not accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orx::host {

struct BodyFraming {
  enum class Kind {
    None,     // no body: the next request follows the head (whatever the method)
    Length,   // `length` bytes
    Chunked,  // chunks up to the last (zero) one and its blank line
  };
  Kind kind = Kind::None;
  std::uint64_t length = 0;
};

struct FramingRefusal {
  std::string_view text;  // the plain-text answer's body
};

// The framing of a whole head (request line, header lines and the blank line). A refusal for two
// Content-Lengths that differ, Content-Length with Transfer-Encoding, any coding but a lone "chunked",
// and any value (or a name padded with white space) that is not plainly one of these.
struct FramingRead {
  std::optional<BodyFraming> framing;
  FramingRefusal refusal{};
};
FramingRead read_body_framing(std::string_view head);

// Follows a chunked body as its bytes arrive: finds where it ends and bounds its size.
class ChunkedBodyScanner {
 public:
  enum class State {
    Incomplete,
    Complete,
    Malformed,  // not a chunked body the library reads the same way
    TooLarge,   // more data than the body limit
  };

  explicit ChunkedBodyScanner(std::uint64_t max_data) : max_data_(max_data) {}

  // Reads on from where the last call stopped. Once complete, `used` says how many of these bytes belong
  // to the body (the rest is the next request); the state stays once it is final.
  State feed(const char* data, std::size_t size, std::size_t& used);
  State state() const { return state_; }

 private:
  enum class Step { Size, Extension, SizeLf, Data, DataCr, DataLf, EndCr, EndLf };
  State fail(State state) { return state_ = state; }
  // Whether `c` is the line end byte `wanted`: then on to `next`, else the body is malformed.
  bool expect(char c, char wanted, Step next) {
    if (c != wanted) {
      fail(State::Malformed);
      return false;
    }
    step_ = next;
    return true;
  }

  std::uint64_t max_data_;
  State state_ = State::Incomplete;
  Step step_ = Step::Size;
  std::uint64_t data_ = 0;   // data bytes of every chunk so far
  std::uint64_t chunk_ = 0;  // the current chunk's size, then what is left of its data
  std::size_t line_ = 0;     // bytes of the current size line
  bool digits_ = false;      // the size line has a digit
};

}  // namespace orx::host
