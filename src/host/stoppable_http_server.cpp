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
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/thread_name.h"
#include "host/elastic_pool.h"
#include "host/request_framing.h"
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
// A body's time bound: a fixed part, and the body limit at a rate no client on this machine falls below
// unless it means to.
constexpr auto kBodyTimeBase = std::chrono::seconds(10);
constexpr std::uint64_t kSlowestBodyBytesPerSecond = 1 << 20;
constexpr std::uint64_t kLongestBodyTimeS = 600;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

// Sends all of `bytes`, each wait for room bounded by `ms`; false when the client did not take them.
bool send_within(int fd, std::string_view bytes, int ms) {
  while (!bytes.empty()) {
    if (wait_for(fd, POLLOUT, ms) <= 0) return false;
    ssize_t n;
    while ((n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  Connection(int socket, std::size_t requests, std::atomic<std::size_t>& open_count)
      : fd(socket), requests_left(requests), open(open_count) {}
  // Counted out before the socket closes: a client that sees the close finds the room already made.
  ~Connection() {
    --open;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drops the requests answered, so the buffer holds only what comes next.
  void compact() {
    buffered.erase(0, used);
    used = 0;
  }
  // Reads what the socket holds, at most `room` bytes, onto the buffer; recv's answer. Read through the
  // stack so that the buffer holds only what came: thousands of idle connections then cost next to nothing.
  ssize_t read_more(std::size_t room) {
    std::array<char, kReadChunk> chunk;
    const ssize_t n = receive(fd, chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
    if (n > 0) buffered.append(chunk.data(), static_cast<std::size_t>(n));
    return n;
  }

  int fd;
  std::string buffered;  // read from the socket; the first `used` bytes belong to requests answered
  std::size_t used = 0;
  std::size_t requests_left;
  bool answered_before = false;
  std::atomic<std::size_t>& open;  // the server's count of connections held
};

namespace {

using Connection = StoppableHttpServer::Connection;

// A connection's request as the library reads and answers it: from the buffer only, which holds the whole
// request, and never past its end, so a body the library does not read stays where the server skips it.
// Probing, the buffer holds only the head: the library reads past it only once the request has passed
// every check before its body, and that read fails; what it then answers is dropped, and the body is read
// in the park. The library's own "100 Continue" is dropped: the server sends it, and only once the
// request is let in.
class ConnectionStream final : public httplib::Stream {
 public:
  enum class Mode { Whole, Probe };
  ConnectionStream(Connection& connection, std::size_t end, Mode mode, int write_ms)
      : c_(connection), end_(end), mode_(mode), write_ms_(write_ms) {}

  bool wanted_body() const { return wanted_body_; }
  bool continue_asked() const { return continue_asked_; }

  bool is_readable() const override { return c_.used < end_; }
  // What a streaming answer asks between its pieces: a client that closed its side has gone.
  bool is_writable() const override { return wait_for(c_.fd, POLLOUT, write_ms_) > 0 && client_still_there(); }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.used >= end_) {
      if (mode_ == Mode::Whole) return 0;  // a body without a length ends with its head
      wanted_body_ = true;
      return -1;
    }
    const size_t n = std::min(size, end_ - c_.used);
    std::memcpy(ptr, c_.buffered.data() + c_.used, n);
    c_.used += n;
    return static_cast<ssize_t>(n);
  }

  // Only whether the socket takes bytes: a client that half-closed its side after its request (as
  // `nc -N` does) still reads the answer, and a client that has gone makes the send fail.
  ssize_t write(const char* ptr, size_t size) override {
    if (!wrote_ && std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) {
      continue_asked_ = true;
      return static_cast<ssize_t>(size);
    }
    wrote_ = true;
    if (wanted_body_) return static_cast<ssize_t>(size);
    if (wait_for(c_.fd, POLLOUT, write_ms_) <= 0) return -1;
    ssize_t n;
    while ((n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  // Nothing to read means nothing was said; a readable socket with nothing to peek at has been closed.
  bool client_still_there() const {
    const int readable = wait_for(c_.fd, POLLIN, 0);
    if (readable == 0) return true;
    if (readable < 0) return false;
    char byte;
    return receive(c_.fd, &byte, 1, MSG_PEEK) > 0;
  }

  Connection& c_;
  std::size_t end_;
  Mode mode_;
  int write_ms_;
  bool wanted_body_ = false;
  bool continue_asked_ = false;
  bool wrote_ = false;  // the answer has begun: nothing it writes is taken for an interim answer
};

// Where the request at the front of a buffer ends, as far as the buffer shows.
struct RequestExtent {
  enum class Verdict { Whole, BodyToCome, Refused };
  Verdict verdict = Verdict::Whole;
  std::size_t head_end = 0;
  std::size_t end = 0;  // Whole: the request's last byte + 1
  BodyFraming framing;
  ChunkedBodyScanner chunks{0};  // BodyToCome, chunked: what it has read of the body
  int status = 0;                // Refused: the answer
  std::string_view reason;
  std::string_view text;
};

RequestExtent refused(int status, std::string_view reason, std::string_view text) {
  RequestExtent extent;
  extent.verdict = RequestExtent::Verdict::Refused;
  extent.status = status;
  extent.reason = reason;
  extent.text = text;
  return extent;
}

RequestExtent too_large() {
  return refused(413, "Payload Too Large", "request body too large");
}

RequestExtent malformed_chunks() {
  return refused(400, "Bad Request", "request body chunks are malformed");
}

// `head_end`: where the whole head at the front of `buffer` ends.
RequestExtent extent_of(const std::string& buffer, std::size_t head_end, std::uint64_t body_limit) {
  const auto read = read_body_framing(std::string_view(buffer).substr(0, head_end));
  if (!read.framing) return refused(400, "Bad Request", read.refusal.text);
  RequestExtent extent;
  extent.head_end = head_end;
  extent.framing = *read.framing;
  switch (extent.framing.kind) {
    case BodyFraming::Kind::None:
      extent.end = head_end;
      break;
    case BodyFraming::Kind::Length:
      if (extent.framing.length > body_limit) return too_large();
      extent.end = head_end + extent.framing.length;
      if (buffer.size() < extent.end) extent.verdict = RequestExtent::Verdict::BodyToCome;
      break;
    case BodyFraming::Kind::Chunked: {
      extent.chunks = ChunkedBodyScanner(body_limit);
      std::size_t used = 0;
      switch (extent.chunks.feed(buffer.data() + head_end, buffer.size() - head_end, used)) {
        case ChunkedBodyScanner::State::Complete:
          extent.end = head_end + used;
          break;
        case ChunkedBodyScanner::State::Incomplete:
          extent.verdict = RequestExtent::Verdict::BodyToCome;
          break;
        case ChunkedBodyScanner::State::Malformed:
          return malformed_chunks();
        case ChunkedBodyScanner::State::TooLarge:
          return too_large();
      }
      break;
    }
  }
  return extent;
}

}  // namespace

// The library's task queue for the server. Accepted connections are taken on the listening thread itself,
// within the connection limit; whole requests go to the elastic pool, and the park holds the connections
// that wait for (the rest of) a request, on one thread of its own.
class StoppableHttpServer::ConnectionQueue final : public httplib::TaskQueue {
 public:
  ConnectionQueue(StoppableHttpServer& server, std::chrono::milliseconds idle_timeout)
      : server_(server),
        idle_timeout_(idle_timeout),
        body_timeout_(server.body_timeout()),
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

  // The listening loop hands over each accepted connection here, one at a time: taken at once, on its
  // thread, it is parked or queued before the next is accepted, so the limit holds and an idle connection
  // can always be found to make room.
  void enqueue(std::function<void()> fn) override { fn(); }
  void serve_later(std::shared_ptr<Connection> connection) {
    pool_.submit([server = &server_, connection] { server->serve_connection(connection); });
  }

  // The listening loop has ended: parked connections close, requests being answered are answered.
  void shutdown() override {
    server_.begin_stop();
    if (thread_.joinable()) thread_.join();
    pool_.shutdown();
  }

  // Room for one more connection, made by closing the oldest that has sent nothing, else the oldest
  // waiting between requests; false when all are busy or arriving.
  bool take_slot() {
    std::lock_guard<std::mutex> held(mutex_);
    if (closed_) return false;
    while (server_.open_connections_ >= server_.connection_limit_) {
      std::list<int>& shed = !never_used_.empty() ? never_used_ : between_requests_;
      if (shed.empty()) return false;
      unpark(parked_.find(shed.front()));  // the park holds the only reference: the connection closes
    }
    ++server_.open_connections_;
    return true;
  }

  // Holds `connection` until its next head is whole (then serves it on the pool), refused, timed out or
  // abandoned; `head` has read what the connection's buffer holds. Closes it at once after a stop.
  void park_for_head(std::shared_ptr<Connection> connection, const RequestHeadScanner& head) {
    std::lock_guard<std::mutex> held(mutex_);
    const auto now = Clock::now();
    // Memory kept by a connection at rest is released.
    if (connection->buffered.empty()) std::string().swap(connection->buffered);
    const auto deadline = now + (head.size() > 0 ? server_.head_timeout_ : idle_timeout_);
    Parked* parked = hold(std::move(connection), Phase::Head, deadline);
    if (!parked) return;
    parked->head = head;
    if (head.size() == 0) mark_idle(*parked);
    refuse_oversized(*parked, now);
  }

  // Holds `connection`, whose head is whole and let in, until its body is (then serves it), refused or
  // timed out.
  void park_for_body(std::shared_ptr<Connection> connection, const RequestExtent& extent) {
    std::lock_guard<std::mutex> held(mutex_);
    if (extent.framing.kind == BodyFraming::Kind::Length) connection->buffered.reserve(extent.end);
    Parked* parked = hold(std::move(connection), Phase::Body, Clock::now() + body_timeout_);
    if (!parked) return;
    parked->framing = extent.framing;
    parked->body_end = extent.end;
    parked->chunks = extent.chunks;
  }

  void refuse(std::shared_ptr<Connection> connection, int status, std::string_view reason, std::string_view text) {
    std::lock_guard<std::mutex> held(mutex_);
    const auto now = Clock::now();
    Parked* parked = hold(std::move(connection), Phase::Head, now);
    if (parked) send_refusal(*parked, status, reason, text, now);
  }

 private:
  enum class Phase { Head, Body, Draining };
  struct Parked {
    std::shared_ptr<Connection> connection;
    Phase phase = Phase::Head;
    Clock::time_point deadline;
    RequestHeadScanner head;
    BodyFraming framing;
    std::size_t body_end = 0;  // Length: where the request ends in the buffer
    ChunkedBodyScanner chunks{0};
    std::size_t drained = 0;
    std::list<int>* idle_in = nullptr;  // the shedding list the connection is on, if any
    std::list<int>::iterator idle_at;
  };
  enum class Next { Wait, Serve, Close };

  Parked* hold(std::shared_ptr<Connection> connection, Phase phase, Clock::time_point deadline) {
    if (closed_) return nullptr;
    const int fd = connection->fd;
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &wanted) != 0) return nullptr;
    Parked& parked = parked_[fd];
    parked.connection = std::move(connection);
    parked.phase = phase;
    parked.deadline = deadline;
    return &parked;
  }

  void mark_idle(Parked& parked) {
    parked.idle_in = parked.connection->answered_before ? &between_requests_ : &never_used_;
    parked.idle_at = parked.idle_in->insert(parked.idle_in->end(), parked.connection->fd);
  }
  void unmark_idle(Parked& parked) {
    if (!parked.idle_in) return;
    parked.idle_in->erase(parked.idle_at);
    parked.idle_in = nullptr;
  }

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
            } else if (parked.phase == Phase::Head && parked.head.size() > 0) {
              send_refusal(parked, 408, "Request Timeout", "request head not complete in time", now);
              ++it;
            } else if (parked.phase == Phase::Body) {
              send_refusal(parked, 408, "Request Timeout", "request body not complete in time", now);
              ++it;
            } else {
              it = unpark(it);  // idle past the keep-alive time, or drained long enough
            }
          }
        }
      }
      for (auto& connection : whole) serve_later(std::move(connection));
    }
    std::lock_guard<std::mutex> held(mutex_);
    closed_ = true;
    for (auto it = parked_.begin(); it != parked_.end();) it = unpark(it);
  }

  Next read_more(Parked& parked, Clock::time_point now) {
    Connection& c = *parked.connection;
    switch (parked.phase) {
      case Phase::Draining: {
        std::array<char, kReadChunk> dropped;
        const ssize_t n = receive(c.fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
        if (would_block(n)) return Next::Wait;
        if (n <= 0) return Next::Close;
        parked.drained += static_cast<std::size_t>(n);
        return parked.drained > kMaxDrained ? Next::Close : Next::Wait;
      }
      case Phase::Head: {
        // Never more than one byte past the bound is held.
        const std::size_t before = c.buffered.size();
        const ssize_t n = c.read_more(kMaxRequestHead + 1 - parked.head.size());
        if (would_block(n)) return Next::Wait;
        // Closed (or half-closed) before the head was whole: nothing can complete it.
        if (n <= 0) return Next::Close;
        if (parked.head.size() == 0) {
          parked.deadline = now + server_.head_timeout_;
          unmark_idle(parked);
        }
        std::size_t used = 0;
        if (parked.head.feed(c.buffered.data() + before, static_cast<std::size_t>(n), used) ==
            RequestHeadScanner::State::Complete)
          return Next::Serve;
        refuse_oversized(parked, now);
        return Next::Wait;
      }
      case Phase::Body: {
        const bool by_length = parked.framing.kind == BodyFraming::Kind::Length;
        const std::size_t before = c.buffered.size();
        const ssize_t n = c.read_more(by_length ? parked.body_end - before : kReadChunk);
        if (would_block(n)) return Next::Wait;
        if (n <= 0) return Next::Close;
        if (by_length) return c.buffered.size() >= parked.body_end ? Next::Serve : Next::Wait;
        std::size_t used = 0;
        switch (parked.chunks.feed(c.buffered.data() + before, static_cast<std::size_t>(n), used)) {
          case ChunkedBodyScanner::State::Complete:
            return Next::Serve;
          case ChunkedBodyScanner::State::Incomplete:
            return Next::Wait;
          case ChunkedBodyScanner::State::Malformed:
            send_refusal(parked, 400, "Bad Request", "request body chunks are malformed", now);
            return Next::Wait;
          case ChunkedBodyScanner::State::TooLarge:
            send_refusal(parked, 413, "Payload Too Large", "request body too large", now);
            return Next::Wait;
        }
        return Next::Wait;
      }
    }
    return Next::Close;
  }

  void refuse_oversized(Parked& parked, Clock::time_point now) {
    if (parked.head.state() == RequestHeadScanner::State::LineTooLong)
      send_refusal(parked, 414, "URI Too Long", "request line too long", now);
    else if (parked.head.state() == RequestHeadScanner::State::HeadTooLarge)
      send_refusal(parked, 431, "Request Header Fields Too Large", "request head too large", now);
  }

  // The answer is small and the socket's buffer empty: it is sent without waiting, or not at all. No
  // status: only the draining (a connection let go with a body unread).
  void send_refusal(Parked& parked, int status, std::string_view reason, std::string_view text, Clock::time_point now) {
    Connection& c = *parked.connection;
    if (status != 0) {
      const std::string answer = refusal(status, reason, text);
      [[maybe_unused]] const ssize_t sent = ::send(c.fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    ::shutdown(c.fd, SHUT_WR);
    std::string().swap(c.buffered);
    c.used = 0;
    unmark_idle(parked);
    parked.phase = Phase::Draining;
    parked.deadline = now + kDrainTime;
  }

  std::unordered_map<int, Parked>::iterator unpark(std::unordered_map<int, Parked>::iterator it) {
    unmark_idle(it->second);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->first, nullptr);
    return parked_.erase(it);
  }

  StoppableHttpServer& server_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds body_timeout_;
  ElasticPool pool_;
  int epoll_fd_;
  std::mutex mutex_;
  std::unordered_map<int, Parked> parked_;  // by socket, under mutex_
  // Parked connections that could be closed to make room, oldest first, by socket; under mutex_.
  std::list<int> never_used_;
  std::list<int> between_requests_;
  bool closed_ = false;  // under mutex_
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

std::chrono::milliseconds StoppableHttpServer::body_timeout() const {
  if (body_timeout_) return *body_timeout_;
  const std::uint64_t seconds =
      std::min<std::uint64_t>(payload_max_length_ / kSlowestBodyBytesPerSecond, kLongestBodyTimeS);
  return kBodyTimeBase + std::chrono::seconds(seconds);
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

// On the listening thread, once per accepted connection.
bool StoppableHttpServer::process_and_close_socket(socket_t sock) {
  auto* queue = queue_.load();
  if (!queue || !queue->take_slot()) {
    ::close(sock);
    return false;
  }
  auto connection = std::make_shared<Connection>(sock, keep_alive_max_count_, open_connections_);
  // The request usually arrives with the connection: it is read at once rather than parked for.
  const ssize_t n = connection->read_more(kReadChunk);
  if (n == 0 || (n < 0 && !would_block(n))) return false;
  RequestHeadScanner head;
  std::size_t used = 0;
  if (head.feed(connection->buffered.data(), connection->buffered.size(), used) == RequestHeadScanner::State::Complete)
    queue->serve_later(std::move(connection));
  else
    queue->park_for_head(std::move(connection), head);
  return true;
}

void StoppableHttpServer::serve_connection(std::shared_ptr<Connection> connection) {
  const int write_ms = timeout_ms(write_timeout_sec_, write_timeout_usec_);
  for (;;) {
    if (stopping_) return;
    auto* queue = queue_.load();
    if (!queue) return;
    connection->compact();
    RequestHeadScanner head;
    std::size_t head_end = 0;
    if (head.feed(connection->buffered.data(), connection->buffered.size(), head_end) !=
        RequestHeadScanner::State::Complete)
      return queue->park_for_head(std::move(connection), head);
    const RequestExtent extent = extent_of(connection->buffered, head_end, payload_max_length_);
    if (extent.verdict == RequestExtent::Verdict::Refused)
      return queue->refuse(std::move(connection), extent.status, extent.reason, extent.text);
    bool connection_closed = false;
    if (extent.verdict == RequestExtent::Verdict::BodyToCome) {
      // The checks before the body (token, Host, Origin) decide whether it is read at all; a request
      // answered without it closes, as its answer says, and the body it leaves is never a request.
      ConnectionStream probe(*connection, head_end, ConnectionStream::Mode::Probe, write_ms);
      process_request(probe, true, connection_closed, nullptr);
      connection->used = 0;
      if (!probe.wanted_body()) return queue->refuse(std::move(connection), 0, {}, {});
      if (probe.continue_asked() && !send_within(connection->fd, kContinue, write_ms)) return;
      return queue->park_for_body(std::move(connection), extent);
    }
    ConnectionStream stream(*connection, extent.end, ConnectionStream::Mode::Whole, write_ms);
    // The last request the connection may make is answered with "Connection: close".
    const bool answered = process_request(stream, connection->requests_left == 1, connection_closed, nullptr);
    connection->used = extent.end;
    connection->answered_before = true;
    if (!answered || connection_closed || --connection->requests_left == 0) return;
  }
}

}  // namespace orx::host
