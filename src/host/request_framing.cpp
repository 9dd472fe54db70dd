// Request framing: see request_framing.h.
#include "host/request_framing.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace orx::host {
namespace {

// What a size line may hold besides its digits (extensions, which nothing here reads).
constexpr std::size_t kMaxChunkSizeLine = 1024;

// What HTTP allows around a field's name and value.
constexpr std::string_view kBlanks = " \t";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FramingRead read_body_framing(std::string_view head) {
  constexpr FramingRefusal kAmbiguousLength{"request body length is ambiguous"};
  constexpr FramingRefusal kUnknownCoding{"request body coding not supported"};
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool coded = false;
  // The request line first; the blank line that ends the head adds nothing.
  auto end = head.find('\n');
  for (std::size_t at = end == std::string_view::npos ? head.size() : end + 1; at < head.size();) {
    end = head.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(at, end - at);
    at = end + 1;
    // The library skips a line that does not end in CRLF.
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view raw_name = line.substr(0, colon);
    const std::string_view name = base::trim(raw_name, kBlanks);
    const bool is_length = base::equals_ignoring_ascii_case(name, "Content-Length");
    const bool is_coding = base::equals_ignoring_ascii_case(name, "Transfer-Encoding");
    if (!is_length && !is_coding) continue;
    if (name.size() != raw_name.size()) return {std::nullopt, kAmbiguousLength};
    const std::string_view value = base::trim(line.substr(colon + 1), kBlanks);
    if (is_coding) {
      if (coded || !base::equals_ignoring_ascii_case(value, "chunked")) return {std::nullopt, kUnknownCoding};
      coded = chunked = true;
      continue;
    }
    std::uint64_t number = 0;
    // Digits only (from_chars takes no sign or space for an unsigned number), within 64 bits.
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || (length && *length != number))
      return {std::nullopt, kAmbiguousLength};
    length = number;
  }
  if (chunked && length) return {std::nullopt, kAmbiguousLength};
  if (chunked) return {BodyFraming{BodyFraming::Kind::Chunked, 0}, {}};
  if (length && *length > 0) return {BodyFraming{BodyFraming::Kind::Length, *length}, {}};
  return {BodyFraming{}, {}};
}

ChunkedBodyScanner::State ChunkedBodyScanner::feed(const char* data, std::size_t size, std::size_t& used) {
  used = 0;
  if (state_ != State::Incomplete) return state_;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    switch (step_) {
      case Step::Size:
      case Step::Extension:
        if (++line_ > kMaxChunkSizeLine) return fail(State::Malformed);
        if (c == '\r') {
          if (!digits_) return fail(State::Malformed);
          step_ = Step::SizeLf;
        } else if (step_ == Step::Extension) {
          if (c == '\n') return fail(State::Malformed);
        } else if (c == ';' && digits_) {
          step_ = Step::Extension;
        } else {
          const int digit = hex_value(c);
          if (digit < 0) return fail(State::Malformed);
          digits_ = true;
          if (chunk_ > (max_data_ - data_) / 16) return fail(State::TooLarge);
          chunk_ = chunk_ * 16 + static_cast<std::uint64_t>(digit);
        }
        break;
      case Step::SizeLf:
        if (c != '\n') return fail(State::Malformed);
        if (chunk_ > max_data_ - data_) return fail(State::TooLarge);
        data_ += chunk_;
        line_ = 0;
        digits_ = false;
        step_ = chunk_ == 0 ? Step::EndCr : Step::Data;
        break;
      case Step::Data: {
        // The data is taken in one step; the loop's own increment passes its last byte.
        const std::uint64_t take = std::min<std::uint64_t>(chunk_, size - i);
        chunk_ -= take;
        i += static_cast<std::size_t>(take) - 1;
        if (chunk_ == 0) step_ = Step::DataCr;
        break;
      }
      case Step::DataCr:
        if (!expect(c, '\r', Step::DataLf)) return state_;
        break;
      case Step::DataLf:
        if (!expect(c, '\n', Step::Size)) return state_;
        break;
      case Step::EndCr:
        // Trailer fields are not read by the library: the blank line must follow the last chunk.
        if (!expect(c, '\r', Step::EndLf)) return state_;
        break;
      case Step::EndLf:
        if (c != '\n') return fail(State::Malformed);
        used = i + 1;
        return state_ = State::Complete;
    }
  }
  used = size;
  return state_;
}

}  // namespace orx::host
