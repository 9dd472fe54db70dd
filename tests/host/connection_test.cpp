// The transport's connection loop for real, over raw loopback sockets: request heads bounded in size, lines
// and time while they arrive, slow senders that hold neither the workers nor the stop, and half-closed
// and pipelined requests all answered, in order.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/request_head.h"
#include "host/stoppable_http_server.h"

namespace orx::host {
namespace {

// Only against a hang: nothing here is expected to take more than a moment.
constexpr auto kGuard = std::chrono::seconds(30);

struct Answer {
  int status = 0;
  std::string body;
};

// The answers in `bytes`, each sized by its Content-Length; an unfinished one is left out.
std::vector<Answer> parse_answers(const std::string& bytes) {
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
    answers.push_back({std::stoi(head.substr(9, 3)), bytes.substr(head_end + 4, length)});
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

class ServedConnections : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds head_timeout = std::chrono::seconds(60)) {
    server.set_head_timeout(head_timeout);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);
    // Where the transport checks the token: a refused head must never get this far.
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++reached;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/echo/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str(), "text/plain");
    });
    server.Post("/echo",
                [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    // Answered once the test opens the gate: the client has done its part by then.
    server.Get("/gated/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> held(gate_mutex);
      gate_moved.wait_for(held, kGuard, [this] { return gate_open; });
      res.set_content(req.matches[1].str(), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.serve(); });
    // The first answer shows the server serves; a stop before that would find nothing to stop.
    RawClient first(port);
    ASSERT_TRUE(first.send_all("GET /echo/up HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const auto up = first.read(1);
    ASSERT_TRUE(up.has_value());
    ASSERT_EQ(parse_answers(*up).size(), 1u);
    reached = 0;
  }
  void stop() {
    server.stop_serving();
    if (serving.joinable()) serving.join();
  }
  void TearDown() override {
    set_gate(true);
    stop();
  }
  void set_gate(bool open) {
    {
      std::lock_guard<std::mutex> held(gate_mutex);
      gate_open = open;
    }
    gate_moved.notify_all();
  }

  StoppableHttpServer server;
  std::thread serving;
  int port = 0;
  std::atomic<int> reached{0};
  std::mutex gate_mutex;
  std::condition_variable gate_moved;
  bool gate_open = true;
};

struct OversizedHead {
  const char* what;
  std::string start;
  std::string repeated;  // sent again and again, the head never ending
  int status;
  const char* text;
};

// Each head is sent on and on (up to 16 MiB, as fast as the server reads): the answer must come while it
// arrives, from the bytes read up to the bound, and no handler may see the request.
TEST_F(ServedConnections, OversizedHeadsAreRefusedWhileTheyArriveBeforeAnyHandler) {
  start();
  const std::vector<OversizedHead> cases = {
      {"endless request line", "GET /", "a", 414, "request line too long"},
      {"endless header line", "GET /echo/x HTTP/1.1\r\nX-Long: ", "a", 431, "request head too large"},
      {"too many header lines", "GET /echo/x HTTP/1.1\r\n", "X-A: 1\r\n", 431, "request head too large"},
      {"short lines past the size", "GET /echo/x HTTP/1.1\r\n", "X-Filler: " + std::string(1000, 'b') + "\r\n", 431,
       "request head too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    std::string block;
    while (block.size() < (64u << 10)) block += c.repeated;
    auto sender = std::async(std::launch::async, [&client, &c, &block] {
      if (!client.send_all(c.start)) return;
      for (std::size_t sent = 0; sent < (16u << 20) && client.send_all(block); sent += block.size()) {}
    });
    const auto got = client.read(1);
    sender.wait();
    ASSERT_TRUE(got.has_value()) << "no answer while the head kept coming";
    const auto answers = parse_answers(*got);
    ASSERT_EQ(answers.size(), 1u) << got->substr(0, 200);
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].body, c.text);
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(reached, 0);
  }
}

TEST_F(ServedConnections, AHeadUpToTheBoundsIsServed) {
  start();
  std::string head = "GET /echo/within HTTP/1.1\r\n";
  const std::string filler = "X-Filler: " + std::string(600, 'b') + "\r\n";
  for (std::size_t i = 0; i < kMaxRequestHeaderLines; ++i) head += filler;
  head += "\r\n";
  ASSERT_LE(head.size(), kMaxRequestHead);
  RawClient client(port);
  ASSERT_TRUE(client.send_all(head));
  const auto got = client.read(1);
  ASSERT_TRUE(got.has_value());
  const auto answers = parse_answers(*got);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "within");
}

TEST_F(ServedConnections, AHeadNotCompleteInTimeIsAnswered408AndClosed) {
  start(std::chrono::milliseconds(200));
  RawClient client(port);
  ASSERT_TRUE(client.send_all("GET /echo/x HTTP/1.1\r\nX-Slow: 1\r\n"));
  const auto got = client.read();
  ASSERT_TRUE(got.has_value());
  const auto answers = parse_answers(*got);
  ASSERT_EQ(answers.size(), 1u) << *got;
  EXPECT_EQ(answers[0].status, 408);
  EXPECT_EQ(answers[0].body, "request head not complete in time");
  EXPECT_EQ(reached, 0);
}

// More slow heads than the pool has workers: a whole request is answered at once, while every slow head
// is still waiting (none was let go to make room).
TEST_F(ServedConnections, SlowHeadsDoNotKeepAWholeRequestWaiting) {
  start();
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->send_all("GET /echo/slow HTTP/1.1\r\nX-Sl")) << i;
  }
  RawClient real(port);
  ASSERT_TRUE(real.send_all("GET /echo/real HTTP/1.1\r\n\r\n"));
  const auto got = real.read(1);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(parse_answers(*got).size(), 1u);
  EXPECT_EQ(parse_answers(*got)[0].body, "real");
  int let_go = 0;
  for (auto& client : slow) let_go += client->let_go() ? 1 : 0;
  EXPECT_EQ(let_go, 0) << "slow heads were answered or closed before the whole request was served";
}

// A stop ends at once every connection without a whole request: a head still trickling in, a client
// idle between requests and a body still arriving. A request in flight would be answered first.
TEST_F(ServedConnections, AStopClosesEveryConnectionWithoutAWholeRequest) {
  start();
  RawClient trickling(port);
  ASSERT_TRUE(trickling.send_all("GET /echo/x HTTP/1.1\r\nX-Trickle: "));
  RawClient idle(port);
  ASSERT_TRUE(idle.send_all("GET /echo/idle HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.read(1).has_value());
  RawClient body(port);
  ASSERT_TRUE(body.send_all("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
  // A byte every tenth of a second until the server closes, for up to a minute.
  auto trickle = std::async(std::launch::async, [&trickling] {
    for (int i = 0; i < 600; ++i)
      if (!trickling.send_all("x") || trickling.heard_within(100)) return true;
    return false;
  });
  auto stopped = std::async(std::launch::async, [this] { stop(); });
  ASSERT_EQ(stopped.wait_for(kGuard), std::future_status::ready) << "the stop waited for a slow sender";
  EXPECT_TRUE(trickle.get());
  for (RawClient* client : {&idle, &body}) {
    const auto rest = client->read();
    ASSERT_TRUE(rest.has_value()) << "still open after the stop";
    for (const auto& answer : parse_answers(*rest)) EXPECT_NE(answer.status, 200);
  }
}

struct Sequence {
  int requests;
  bool half_close;  // as `nc -N` does once it has sent
};

// Requests sent in one go are answered in order, whether or not the client closed its side after them
// (the answers are written once the client has).
TEST_F(ServedConnections, HalfClosedAndPipelinedRequestsAreAllAnsweredInOrder) {
  start();
  for (const Sequence& s : {Sequence{1, true}, Sequence{3, false}, Sequence{3, true}}) {
    SCOPED_TRACE(testing::Message() << s.requests << " requests, half-closed: " << s.half_close);
    RawClient client(port);
    std::string requests;
    for (int i = 1; i <= s.requests; ++i) requests += "GET /gated/" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    set_gate(false);
    ASSERT_TRUE(client.send_all(requests));
    if (s.half_close) client.half_close();
    set_gate(true);
    const auto got = client.read(s.half_close ? SIZE_MAX : static_cast<std::size_t>(s.requests));
    ASSERT_TRUE(got.has_value());
    const auto answers = parse_answers(*got);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(s.requests)) << *got;
    for (int i = 0; i < s.requests; ++i) {
      EXPECT_EQ(answers[i].status, 200);
      EXPECT_EQ(answers[i].body, std::to_string(i + 1));
    }
  }
}

// The most connections the kernel queues for accept on the loopback listener at `port` (what `ss -lt`
// shows as Send-Q), asked over the socket-diagnostics netlink; -1 when none is found.
int listen_backlog(int port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_INET_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 10;  // TCP_LISTEN
  int backlog = -1;
  if (::send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
    std::vector<char> buffer(1 << 16);
    for (bool done = false; !done;) {
      const ssize_t got = ::recv(nl, buffer.data(), buffer.size(), 0);
      if (got <= 0) break;
      int n = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* listener = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (ntohs(listener->id.idiag_sport) == port) backlog = static_cast<int>(listener->idiag_wqueue);
      }
    }
  }
  ::close(nl);
  return backlog;
}

// A burst of clients connecting at once waits for connect retries when the accept queue is short.
TEST_F(ServedConnections, ListensWithTheSystemsBacklog) {
  start();
  int system_bound = SOMAXCONN;  // the kernel takes the smaller of what is asked and its own setting
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_bound;
  EXPECT_EQ(listen_backlog(port), std::min(SOMAXCONN, system_bound));
}

struct HeadCase {
  const char* what;
  std::string bytes;
  RequestHeadScanner::State state;
  std::size_t used;  // when complete: the head's own length
};

TEST(RequestHeadScanner, FindsTheEndOfTheHeadAndItsBounds) {
  using State = RequestHeadScanner::State;
  std::string lines_at_bound = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxRequestHeaderLines; ++i) lines_at_bound += "A: 1\r\n";
  const std::string line_at_bound = "GET /" + std::string(kMaxRequestHead - 7, 'a') + "\r\n";
  const std::string line_past_bound = "GET /" + std::string(kMaxRequestHead - 4, 'a');
  const std::vector<HeadCase> cases = {
      {"body after the head", "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", State::Complete, 38},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", State::Complete, 18},
      {"bare LF lines do not end it", "GET / HTTP/1.1\n\n\nA: 1\n", State::Incomplete, 0},
      {"a blank first line is the request line", "\r\n\r\n", State::Complete, 4},
      {"header lines at the bound", lines_at_bound + "\r\n", State::Complete, lines_at_bound.size() + 2},
      {"one header line too many", lines_at_bound + "A: 1\r\n", State::HeadTooLarge, 0},
      {"request line at the bound", line_at_bound, State::Incomplete, 0},
      {"request line past the bound", line_past_bound, State::LineTooLong, 0},
      {"head past the bound", "GET / HTTP/1.1\r\nA: " + std::string(kMaxRequestHead, 'a'), State::HeadTooLarge, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RequestHeadScanner whole;
    std::size_t used = 0;
    EXPECT_EQ(whole.feed(c.bytes.data(), c.bytes.size(), used), c.state);
    if (c.state == State::Complete) {
      EXPECT_EQ(used, c.used);
    }
    // Byte by byte, as the bytes may arrive.
    RequestHeadScanner split;
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < c.bytes.size() && split.state() == State::Incomplete; ++i) {
      split.feed(c.bytes.data() + i, 1, used);
      consumed += used;
    }
    EXPECT_EQ(split.state(), c.state);
    if (c.state == State::Complete) {
      EXPECT_EQ(consumed, c.used);
    }
  }
}

}  // namespace
}  // namespace orx::host
