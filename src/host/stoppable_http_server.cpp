// The transport's server; see stoppable_http_server.h.
#include "host/stoppable_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_name.h"
#include "host/elastic_pool.h"
#include "host/request_head.h"

namespace orx::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 16 * 1024;
// A refused client may still be sending: its answer is lost if the socket is closed with unread bytes
// (the reset discards it), so what it sends is read and dropped for a short while first, within bounds.
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr std::size_t kMaxDrained = 1 << 20;
// How often the park looks at the deadlines; they are seconds long.
constexpr int kParkTickMs = 100;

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

ssize_t receive(int fd, char* ptr, size_t size, int flags) {
  ssize_t n;
  while ((n = ::recv(fd, ptr, size, flags)) < 0 && errno == EINTR) {}
  return n;
}

bool would_block(ssize_t n) {
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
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

std::string refusal(int status, std::string_view reason, std::string_view text) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                       "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n";
  answer += text;
  return answer;
}

}  // namespace

struct StoppableHttpServer::Connection {
  Connection(int socket, std::size_t requests) : fd(socket), requests_left(requests) {}
  ~Connection() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drops what the library has read, so the buffer holds only what comes next.
  void compact() {
    buffered.erase(0, used);
    used = 0;
  }

  int fd;
  std::string buffered;  // read from the socket; the first `used` bytes were handed to the library
  std::size_t used = 0;
  std::size_t requests_left;
};

namespace {

using Connection = StoppableHttpServer::Connection;

// A connection whose request head is whole in its buffer, as the library's request handling reads and
// writes it: the head and what followed it from the buffer, the rest from the socket, each read and
// write bounded by the server's time-outs, and no read once a stop began.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, int wake_fd, int read_ms, int write_ms)
      : c_(connection), wake_fd_(wake_fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return c_.used < c_.buffered.size() || socket_readable(); }
  // What a streaming answer asks between its pieces: a client that closed its side has gone.
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_ms_) > 0 && client_still_there(); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.used == c_.buffered.size()) {
      if (!socket_readable()) return -1;
      if (size >= kReadChunk) return receive(c_.fd, ptr, size, 0);
      c_.buffered.resize(kReadChunk);
      const ssize_t n = receive(c_.fd, c_.buffered.data(), kReadChunk, 0);
      c_.buffered.resize(n > 0 ? static_cast<size_t>(n) : 0);
      c_.used = 0;
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, c_.buffered.size() - c_.used);
    std::memcpy(ptr, c_.buffered.data() + c_.used, n);
    c_.used += n;
    return static_cast<ssize_t>(n);
  }

  // Only whether the socket takes bytes: a client that half-closed its side after its request (as
  // `nc -N` does) still reads the answer, and a client that has gone makes the send fail.
  ssize_t write(const char* ptr, size_t size) override {
    if (wait_for(c_.fd, POLLOUT, write_ms_) <= 0) return -1;
    ssize_t n;
    while ((n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // A body still arriving when a stop begins is not waited for: the request is not whole.
  bool socket_readable() const {
    std::array<pollfd, 2> waits{{{c_.fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    int ready;
    while ((ready = ::poll(waits.data(), waits.size(), read_ms_)) < 0 && errno == EINTR) {}
    return ready > 0 && waits[1].revents == 0 && waits[0].revents != 0;
  }
  // Nothing to read means nothing was said; a readable socket with nothing to peek at has been closed.
  bool client_still_there() const {
    const int readable = wait_for(c_.fd, POLLIN, 0);
    if (readable == 0) return true;
    if (readable < 0) return false;
    char byte;
    return receive(c_.fd, &byte, 1, MSG_PEEK) > 0;
  }

  Connection& c_;
  int wake_fd_;
  int read_ms_;
  int write_ms_;
};

}  // namespace

// The library's task queue for the server: accepted connections go to the elastic pool, and the park
// holds the connections that wait for (the rest of) a request head, on one thread of its own.
class StoppableHttpServer::ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(StoppableHttpServer& server, std::chrono::milliseconds idle_timeout)
      : server_(server),
        idle_timeout_(idle_timeout),
        pool_({"orx-http", 256, std::chrono::milliseconds(10000)}),
        epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = server_.wake_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, server_.wake_fd_, &wake);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionQueue() override {
    shutdown();
    ::close(epoll_fd_);
  }
  ConnectionQueue(const ConnectionQueue&) = delete;
  ConnectionQueue& operator=(const ConnectionQueue&) = delete;

  void enqueue(std::function<void()> fn) override { pool_.submit(std::move(fn)); }

  // The listening loop has ended: parked connections close, requests being answered are answered.
  void shutdown() override {
    server_.begin_stop();
    if (thread_.joinable()) thread_.join();
    pool_.shutdown();
  }

  // Holds `connection` until its next head is whole (then serves it on the pool), refused, timed out or
  // abandoned; `head` has read what the connection's buffer holds. Closes it at once after a stop.
  void park(std::shared_ptr<Connection> connection, const RequestHeadScanner& head) {
    std::lock_guard<std::mutex> held(mutex_);
    if (closed_) return;
    const int fd = connection->fd;
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &wanted) != 0) return;
    const auto now = Clock::now();
    Parked& parked = parked_[fd];
    parked.head = head;
    parked.connection = std::move(connection);
    parked.deadline = now + (head.size() > 0 ? server_.head_timeout_ : idle_timeout_);
    refuse_oversized(parked, now);
  }

 private:
  struct Parked {
    std::shared_ptr<Connection> connection;
    RequestHeadScanner head;
    Clock::time_point deadline;
    bool draining = false;  // refused: read and dropped until the client stops or the bound passes
    std::size_t drained = 0;
  };
  enum class Next { Wait, Serve, Close };

  void run() {
    base::set_current_thread_name("orx-http-heads");
    std::array<epoll_event, 64> events{};
    auto swept = Clock::now();
    for (;;) {
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kParkTickMs);
      // Without its wait the park cannot hold anything: connections then close after each answer.
      if (n < 0 && errno != EINTR) break;
      std::vector<std::shared_ptr<Connection>> whole;
      {
        std::lock_guard<std::mutex> held(mutex_);
        if (server_.stopping_) break;
        const auto now = Clock::now();
        for (int i = 0; i < n; ++i) {
          auto it = parked_.find(events[i].data.fd);
          if (it == parked_.end()) continue;
          const Next next = read_more(it->second, now);
          if (next == Next::Wait) continue;
          if (next == Next::Serve) whole.push_back(it->second.connection);
          unpark(it);
        }
        if (now - swept >= std::chrono::milliseconds(kParkTickMs)) {
          swept = now;
          for (auto it = parked_.begin(); it != parked_.end();) {
            Parked& parked = it->second;
            if (now < parked.deadline) {
              ++it;
            } else if (!parked.draining && parked.head.size() > 0) {
              refuse(parked, 408, "Request Timeout", "request head not complete in time", now);
              ++it;
            } else {
              it = unpark(it);  // idle past the keep-alive time, or drained long enough
            }
          }
        }
      }
      for (auto& connection : whole)
        pool_.submit([server = &server_, connection] { server->serve_connection(connection); });
    }
    std::lock_guard<std::mutex> held(mutex_);
    closed_ = true;
    for (auto it = parked_.begin(); it != parked_.end();) it = unpark(it);
  }

  Next read_more(Parked& parked, Clock::time_point now) {
    Connection& c = *parked.connection;
    if (parked.draining) {
      std::array<char, kReadChunk> dropped;
      const ssize_t n = receive(c.fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
      if (would_block(n)) return Next::Wait;
      if (n <= 0) return Next::Close;
      parked.drained += static_cast<std::size_t>(n);
      return parked.drained > kMaxDrained ? Next::Close : Next::Wait;
    }
    // Never more than one byte past the bound is held.
    const std::size_t room = std::min(kReadChunk, kMaxRequestHead + 1 - parked.head.size());
    const std::size_t before = c.buffered.size();
    c.buffered.resize(before + room);
    const ssize_t n = receive(c.fd, c.buffered.data() + before, room, MSG_DONTWAIT);
    c.buffered.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (would_block(n)) return Next::Wait;
    // Closed (or half-closed) before the head was whole: nothing can complete it.
    if (n <= 0) return Next::Close;
    if (parked.head.size() == 0) parked.deadline = now + server_.head_timeout_;
    std::size_t used = 0;
    if (parked.head.feed(c.buffered.data() + before, static_cast<std::size_t>(n), used) ==
        RequestHeadScanner::State::Complete)
      return Next::Serve;
    refuse_oversized(parked, now);
    return Next::Wait;
  }

  void refuse_oversized(Parked& parked, Clock::time_point now) {
    if (parked.head.state() == RequestHeadScanner::State::LineTooLong)
      refuse(parked, 414, "URI Too Long", "request line too long", now);
    else if (parked.head.state() == RequestHeadScanner::State::HeadTooLarge)
      refuse(parked, 431, "Request Header Fields Too Large", "request head too large", now);
  }

  // The answer is small and the socket's buffer empty: it is sent without waiting, or not at all.
  void refuse(Parked& parked, int status, std::string_view reason, std::string_view text, Clock::time_point now) {
    Connection& c = *parked.connection;
    const std::string answer = refusal(status, reason, text);
    [[maybe_unused]] const ssize_t sent = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(c.fd, SHUT_WR);
    std::string().swap(c.buffered);
    c.used = 0;
    parked.draining = true;
    parked.deadline = now + kDrainTime;
  }

  std::unordered_map<int, Parked>::iterator unpark(std::unordered_map<int, Parked>::iterator it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
    return parked_.erase(it);
  }

  StoppableHttpServer& server_;
  const std::chrono::milliseconds idle_timeout_;
  ElasticPool pool_;
  int epoll_fd_;
  std::mutex mutex_;
  std::unordered_map<int, Parked> parked_;  // by socket, under mutex_
  bool closed_ = false;                     // under mutex_
  std::thread thread_;
};

StoppableHttpServer::StoppableHttpServer() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  new_task_queue = [this] {
    auto* queue = new ConnectionQueue(*this, std::chrono::seconds(keep_alive_timeout_sec_));
    queue_ = queue;
    return queue;
  };
}

StoppableHttpServer::~StoppableHttpServer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool StoppableHttpServer::serve() {
  const socket_t listening = svr_sock_;
  if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
  const bool ended_well = listen_after_bind();
  queue_ = nullptr;
  return ended_well;
}

void StoppableHttpServer::begin_stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  }
}

void StoppableHttpServer::stop_serving() {
  begin_stop();
  stop();
}

bool StoppableHttpServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>(sock, keep_alive_max_count_);
  // The request usually arrives with the connection: it is read at once rather than parked for.
  connection->buffered.resize(kReadChunk);
  const ssize_t n = receive(sock, connection->buffered.data(), kReadChunk, MSG_DONTWAIT);
  connection->buffered.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n == 0 || (n < 0 && !would_block(n))) return false;
  serve_connection(std::move(connection));
  return true;
}

void StoppableHttpServer::serve_connection(std::shared_ptr<Connection> connection) {
  for (;;) {
    if (stopping_) return;
    connection->compact();
    RequestHeadScanner head;
    std::size_t used = 0;
    if (head.feed(connection->buffered.data(), connection->buffered.size(), used) !=
        RequestHeadScanner::State::Complete) {
      if (auto* queue = queue_.load()) queue->park(std::move(connection), head);
      return;
    }
    ConnectionStream stream(*connection, wake_fd_, timeout_ms(read_timeout_sec_, read_timeout_usec_),
                            timeout_ms(write_timeout_sec_, write_timeout_usec_));
    bool connection_closed = false;
    // The last request the connection may make is answered with "Connection: close".
    const bool answered = process_request(stream, connection->requests_left == 1, connection_closed, nullptr);
    if (!answered || connection_closed || --connection->requests_left == 0) return;
  }
}

}  // namespace orx::host
