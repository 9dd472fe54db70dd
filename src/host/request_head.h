// Where a request's head (request line and header lines) ends in the bytes read so far, and whether it
// stays within the bridge's bounds. Read as the HTTP library reads it: the first line is the request line
// whatever it holds, and only a line that is exactly CRLF ends the head.
#pragma once

#include <cstddef>

namespace orx::host {

// Ample for the bridge's own pages and commands (a browser sends a few KiB); what a head may hold in
// memory, per connection, before it is refused.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxRequestHeaderLines = 100;

class RequestHeadScanner {
 public:
  enum class State {
    Incomplete,
    Complete,
    LineTooLong,   // the request line alone passed the bound
    HeadTooLarge,  // the head passed the bound in size or in header lines
  };

  // Reads on from where the last call stopped. Once the head is complete, `used` says how many of these
  // bytes belong to it (the rest is the body or the next request); the state stays once it is final.
  State feed(const char* data, std::size_t size, std::size_t& used);
  State state() const { return state_; }
  // Bytes of the head seen so far.
  std::size_t size() const { return size_; }

 private:
  State state_ = State::Incomplete;
  std::size_t size_ = 0;
  std::size_t line_ = 0;  // bytes of the current line so far
  std::size_t header_lines_ = 0;
  bool in_request_line_ = true;
  char last_ = 0;
};

}  // namespace orx::host
