// RequestHeadScanner: see request_head.h.
#include "host/request_head.h"

namespace orx::host {

RequestHeadScanner::State RequestHeadScanner::feed(const char* data, std::size_t size, std::size_t& used) {
  used = 0;
  if (state_ != State::Incomplete) return state_;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    ++size_;
    ++line_;
    // Passing the bound while still in the first line means the request line alone was too long;
    // after that it is the whole head.
    if (size_ > kMaxRequestHead) return state_ = in_request_line_ ? State::LineTooLong : State::HeadTooLarge;
    if (c == '\n') {
      if (in_request_line_) {
        in_request_line_ = false;
      } else if (line_ == 2 && last_ == '\r') {
        used = i + 1;
        return state_ = State::Complete;
      } else if (++header_lines_ > kMaxRequestHeaderLines) {
        return state_ = State::HeadTooLarge;
      }
      line_ = 0;
    }
    last_ = c;
  }
  used = size;
  return state_;
}

}  // namespace orx::host
