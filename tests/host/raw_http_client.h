// A raw HTTP/1.1 client over a loopback socket, for tests that must send exactly the bytes they mean
// (partial heads, bodies that come late, requests back to back) and see exactly what the server answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orx::host::test {

// Only against a hang: nothing here is expected to take more than a moment.
inline constexpr auto kGuard = std::chrono::seconds(30);

struct Answer {
  int status = 0;
  std::string body;
  bool closes = false;  // says "Connection: close"
};

// The answers in `bytes`, each sized by its Content-Length; an unfinished one is left out.
inline std::vector<Answer> parse_answers(const std::string& bytes) {
  std::vector<Answer> answers;
  std::size_t at = 0;
  for (;;) {
    const auto head_end = bytes.find("\r\n\r\n", at);
    if (head_end == std::string::npos || bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
    const std::string head = bytes.substr(at, head_end - at);
    std::size_t length = 0;
    if (const auto field = head.find("Content-Length: "); field != std::string::npos)
      length = std::stoul(head.substr(field + 16));
    if (bytes.size() < head_end + 4 + length) break;
    answers.push_back({std::stoi(head.substr(9, 3)), bytes.substr(head_end + 4, length),
                       head.find("\r\nConnection: close") != std::string::npos});
    at = head_end + 4 + length;
  }
  return answers;
}

class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // A send the server never takes gives up instead of blocking the test.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void half_close() { ::shutdown(fd_, SHUT_WR); }

  // Waits up to `ms` for the server to say something or close; whether it did.
  bool heard_within(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Everything the server sends until it closes, or until `answers` whole answers came; nullopt when
  // neither happened within the guard.
  std::optional<std::string> read(std::size_t answers = SIZE_MAX) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    std::string got;
    char chunk[16384];
    while (parse_answers(got).size() < answers) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !heard_within(static_cast<int>(left.count()))) return std::nullopt;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the server has closed (or answered) without the client waiting.
  bool let_go() { return heard_within(0); }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace orx::host::test
