// The transport's server; see stoppable_http_server.h.
#include "host/stoppable_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orx::host {
namespace {

int timeout_ms(time_t sec, time_t usec) {
  return static_cast<int>(sec * 1000 + usec / 1000);
}

// Waits up to `ms` for `events` on `fd`; poll's answer (1 when ready).
int wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int ready;
  while ((ready = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {}
  return ready;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// One accepted connection as the library's request handling reads and writes it: reads buffered (the
// request line and headers are read a byte at a time), each read and write bounded by the server's
// time-outs, and a write refused once the client has gone.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_ms, int write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return wait_for(fd_, POLLIN, read_ms_) > 0; }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_) > 0 && client_still_there(); }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ < filled_) return take(ptr, size);
    if (!is_readable()) return -1;
    if (size >= buffer_.size()) return receive(ptr, size, 0);
    const ssize_t n = receive(buffer_.data(), buffer_.size(), 0);
    if (n <= 0) return n;
    offset_ = 0;
    filled_ = static_cast<size_t>(n);
    return take(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    while ((n = ::send(fd_, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t take(char* ptr, size_t size) {
    const size_t n = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t receive(char* ptr, size_t size, int flags) const {
    ssize_t n;
    while ((n = ::recv(fd_, ptr, size, flags)) < 0 && errno == EINTR) {}
    return n;
  }
  // Nothing to read means nothing was said; a readable socket with nothing to peek at has been closed.
  bool client_still_there() const {
    const int readable = wait_for(fd_, POLLIN, 0);
    if (readable == 0) return true;
    if (readable < 0) return false;
    char byte;
    return receive(&byte, 1, MSG_PEEK) > 0;
  }

  int fd_;
  int read_ms_;
  int write_ms_;
  std::array<char, 4096> buffer_{};
  size_t offset_ = 0;
  size_t filled_ = 0;
};

}  // namespace

StoppableHttpServer::StoppableHttpServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StoppableHttpServer::~StoppableHttpServer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StoppableHttpServer::stop_serving() {
  stopping_ = true;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
  stop();
}

bool StoppableHttpServer::next_request_arrives(socket_t sock) const {
  std::array<pollfd, 2> waits{{{sock, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
  int ready;
  while ((ready = ::poll(waits.data(), waits.size(), timeout_ms(keep_alive_timeout_sec_, 0))) < 0 && errno == EINTR) {}
  return ready > 0 && !stopping_ && waits[0].revents != 0;
}

bool StoppableHttpServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                          timeout_ms(write_timeout_sec_, write_timeout_usec_));
  bool served = false;
  for (size_t left = keep_alive_max_count_; left > 0 && !stopping_ && next_request_arrives(sock); --left) {
    bool connection_closed = false;
    // The last request the connection may make is answered with "Connection: close".
    served = process_request(stream, left == 1, connection_closed, nullptr);
    if (!served || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace orx::host
