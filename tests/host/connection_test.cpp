// The transport's connection loop for real, over raw loopback sockets: request heads and bodies bounded in
// size and time while they arrive, slow senders that hold neither the workers nor the stop, each request's
// end known before it is answered, the connection limit shedding idle connections oldest first, and
// half-closed and pipelined requests all answered, in order.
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
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host/request_framing.h"
#include "host/request_head.h"
#include "host/stoppable_http_server.h"
#include "raw_http_client.h"

namespace orx::host {
namespace {

using test::Answer;
using test::kGuard;
using test::parse_answers;
using test::RawClient;

class ServedConnections : public ::testing::Test {
 protected:
  struct Bounds {
    std::chrono::milliseconds head_timeout = std::chrono::seconds(60);
    std::optional<std::chrono::milliseconds> body_timeout;
    std::size_t connection_limit = SIZE_MAX;
  };
  static Bounds body_timeout(std::chrono::milliseconds timeout) {
    Bounds bounds;
    bounds.body_timeout = timeout;
    return bounds;
  }
  static Bounds connection_limit(std::size_t limit) {
    Bounds bounds;
    bounds.connection_limit = limit;
    return bounds;
  }
  void start(std::chrono::milliseconds head_timeout = std::chrono::seconds(60)) {
    Bounds bounds;
    bounds.head_timeout = head_timeout;
    start(bounds);
  }
  void start(const Bounds& bounds) {
    server.set_head_timeout(bounds.head_timeout);
    if (bounds.body_timeout) server.set_body_timeout(*bounds.body_timeout);
    server.set_connection_limit(bounds.connection_limit);
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(1000);
    server.set_payload_max_length(kBodyLimit);
    // Where the transport checks the token: a refused head must never get this far. Under /locked the
    // token is asked for, as the transport asks for it everywhere.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      ++reached;
      if (req.path.rfind("/locked", 0) == 0 && req.get_header_value("Authorization") != "Bearer ok") {
        res.status = 401;
        res.set_content("missing or invalid token", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/echo/(.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str(), "text/plain");
    });
    server.Post("/echo",
                [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); });
    server.Post("/locked/echo", [this](const httplib::Request& req, httplib::Response& res) {
      ++handled;
      res.set_content(req.body, "text/plain");
    });
    // Answered once the test opens the gate: the client has done its part by then.
    server.Get("/gated/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock<std::mutex> held(gate_mutex);
      ++at_gate;
      gate_moved.notify_all();
      gate_moved.wait_for(held, kGuard, [this] { return gate_open; });
      res.set_content(req.matches[1].str(), "text/plain");
    });
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    serving = std::thread([this] { server.serve(); });
    // The first answer shows the server serves; a stop before that would find nothing to stop.
    RawClient first(port);
    ASSERT_TRUE(first.send_all("GET /echo/up HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // Read to its close, so that it no longer counts against the connection limit.
    const auto up = first.read();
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

  // Whether `count` requests wait at the gate within the guard.
  bool waiting_at_gate(int count) {
    std::unique_lock<std::mutex> held(gate_mutex);
    return gate_moved.wait_for(held, kGuard, [&] { return at_gate >= count; });
  }

  static constexpr std::size_t kBodyLimit = 1 << 20;
  StoppableHttpServer server;
  std::thread serving;
  int port = 0;
  std::atomic<int> reached{0};
  std::atomic<int> handled{0};  // requests under /locked that got past the check, with their bodies
  std::mutex gate_mutex;
  std::condition_variable gate_moved;
  bool gate_open = true;
  int at_gate = 0;  // under gate_mutex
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

// More slow senders than the pool has workers, their heads or their bodies still arriving: a whole request
// is answered at once, while every slow sender is still waiting (none was let go to make room).
TEST_F(ServedConnections, SlowSendersDoNotKeepAWholeRequestWaiting) {
  start();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"heads", "GET /echo/slow HTTP/1.1\r\nX-Sl"},
      {"bodies", "POST /locked/echo HTTP/1.1\r\nAuthorization: Bearer ok\r\nContent-Length: 10\r\n\r\na"},
  };
  for (const auto& [what, begun] : cases) {
    SCOPED_TRACE(what);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 300; ++i) {
      slow.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(slow.back()->send_all(begun)) << i;
    }
    RawClient real(port);
    ASSERT_TRUE(real.send_all("GET /echo/real HTTP/1.1\r\n\r\n"));
    const auto got = real.read(1);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(parse_answers(*got).size(), 1u);
    EXPECT_EQ(parse_answers(*got)[0].body, "real");
    int let_go = 0;
    for (auto& client : slow) let_go += client->let_go() ? 1 : 0;
    EXPECT_EQ(let_go, 0) << "slow senders were answered or closed before the whole request was served";
  }
  EXPECT_EQ(handled, 0);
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

TEST_F(ServedConnections, ABodyNotCompleteInTimeIsAnswered408AndClosed) {
  start(body_timeout(std::chrono::milliseconds(200)));
  RawClient client(port);
  ASSERT_TRUE(
      client.send_all("POST /locked/echo HTTP/1.1\r\nAuthorization: Bearer ok\r\nContent-Length: 10\r\n\r\nabc"));
  // A byte every tenth of a second: each read is quick, the whole body never is.
  auto trickle = std::async(std::launch::async, [&client] {
    for (int i = 0; i < 600; ++i)
      if (!client.send_all("x") || client.heard_within(100)) return;
  });
  const auto got = client.read();
  trickle.wait();
  ASSERT_TRUE(got.has_value()) << "the body was waited for on and on";
  const auto answers = parse_answers(*got);
  ASSERT_EQ(answers.size(), 1u) << *got;
  EXPECT_EQ(answers[0].status, 408);
  EXPECT_EQ(answers[0].body, "request body not complete in time");
  EXPECT_TRUE(answers[0].closes);
  EXPECT_EQ(handled, 0);
}

struct FramingCase {
  const char* what;
  std::string first;                                 // sent first, on its own
  std::string then;                                  // sent once the first has been answered, or the connection closed
  std::vector<std::pair<int, std::string>> answers;  // status and body, in order
  bool closes;                                       // the server closes the connection after the answers
};

// Each request's end is known before anything answers it: a body left unread by a refusal is skipped or
// the connection closes, but its bytes are never read as the next request; a head whose body length could
// be read two ways is refused and closed; no "100 Continue" before the checks have let the request in.
TEST_F(ServedConnections, ARequestsBodyNeverBecomesTheNextRequest) {
  start();
  const std::string next = "GET /echo/next HTTP/1.1\r\n\r\n";
  const std::string token = "Authorization: Bearer ok\r\n";
  const std::string post = "POST /locked/echo HTTP/1.1\r\n";
  std::vector<FramingCase> cases = {
      {"refused with its body sent along",
       post + "Content-Length: 5\r\n\r\nhello" + next,
       "",
       {{401, "missing or invalid token"}, {200, "next"}},
       false},
      {"refused before its body came",
       post + "Content-Length: 5\r\n\r\n",
       "hello" + next,
       {{401, "missing or invalid token"}},
       true},
      {"refused with 100-continue asked",
       post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello" + next,
       {{401, "missing or invalid token"}},
       true},
      {"let in with 100-continue asked",
       post + token + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       "hello" + next,
       {{100, ""}, {200, "hello"}, {200, "next"}},
       false},
      {"let in, its body after a pause",
       post + token + "Content-Length: 5\r\n\r\nhe",
       "llo" + next,
       {{200, "hello"}, {200, "next"}},
       false},
      {"a GET with a body",
       "GET /echo/get HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + next,
       "",
       {{200, "get"}, {200, "next"}},
       false},
      {"a POST with no length has no body",
       "POST /echo HTTP/1.1\r\n\r\n" + next,
       "",
       {{200, ""}, {200, "next"}},
       false},
      {"the same length twice",
       post + token + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + next,
       "",
       {{200, "hello"}, {200, "next"}},
       false},
      {"chunked",
       post + token + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n" + next,
       "",
       {{200, "hello"}, {200, "next"}},
       false},
      {"chunked, its end after a pause",
       post + token + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "0\r\n\r\n" + next,
       {{200, "hello"}, {200, "next"}},
       false},
  };
  // Refused and closed once the head is read; the good request sent after it is never answered.
  const std::vector<std::tuple<const char*, std::string, int, const char*>> refused = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "request body length is ambiguous"},
      {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "request body length is ambiguous"},
      {"a length that is not a number", "Content-Length: 5x\r\n\r\nhello", 400, "request body length is ambiguous"},
      {"a length under a padded name", "Content-Length : 5\r\n\r\nhello", 400, "request body length is ambiguous"},
      {"a coding besides chunked", "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
       "request body coding not supported"},
      {"chunks without their line ends", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello0\r\n\r\n", 400,
       "request body chunks are malformed"},
      {"a length past the body limit", "Content-Length: 1048577\r\n\r\nhello", 413, "request body too large"},
      {"chunks past the body limit", "Transfer-Encoding: chunked\r\n\r\n100001\r\n", 413, "request body too large"},
  };
  for (const auto& [what, rest, status, text] : refused)
    cases.push_back({what, post + token + rest, next, {{status, text}}, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.send_all(c.first));
    std::string got;
    if (!c.then.empty()) {
      // What the server says to the first part alone (nothing, when it waits for the rest).
      const bool refused = c.answers.front().first >= 400 && c.closes;
      if (refused || c.answers.front().first == 100) got = client.read(1).value_or("");
      client.send_all(c.then);  // may fail: the server may have closed already
    }
    const auto rest = c.closes ? client.read() : client.read(c.answers.size() - parse_answers(got).size());
    if (!rest) {
      ADD_FAILURE() << "neither answered nor closed; so far: " << got;
      continue;
    }
    got += *rest;
    const auto answers = parse_answers(got);
    if (answers.size() != c.answers.size()) {
      ADD_FAILURE() << answers.size() << " answers: " << got;
      continue;
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].status, c.answers[i].first) << i;
      EXPECT_EQ(answers[i].body, c.answers[i].second) << i;
    }
    EXPECT_EQ(answers.back().closes, c.closes);
  }
}

// The connection limit: a new connection first closes the oldest that has sent nothing, then the oldest
// waiting between requests; a connection that brings a request is served while the limit is reached.
TEST_F(ServedConnections, PastTheLimitIdleConnectionsCloseOldestFirst) {
  start(connection_limit(3));
  auto request = [this](RawClient& client, const std::string& what) {
    if (!client.send_all("GET /echo/" + what + " HTTP/1.1\r\n\r\n")) return std::string("not sent");
    const auto got = client.read(1);
    const auto answers = parse_answers(got.value_or(""));
    return answers.size() == 1 ? answers[0].body : std::string("no answer");
  };
  RawClient served(port);
  ASSERT_EQ(request(served, "a"), "a");
  RawClient silent_older(port);
  RawClient silent_newer(port);
  // Three held: the next one closes the oldest silent connection, not the older served one.
  RawClient second(port);
  ASSERT_EQ(request(second, "b"), "b");
  EXPECT_TRUE(silent_older.let_go());
  EXPECT_FALSE(silent_newer.let_go());
  EXPECT_FALSE(served.let_go());
  RawClient third(port);
  ASSERT_EQ(request(third, "c"), "c");
  EXPECT_TRUE(silent_newer.let_go());
  EXPECT_FALSE(served.let_go());
  // Only connections between requests are left: the oldest of them goes.
  RawClient fourth(port);
  ASSERT_EQ(request(fourth, "d"), "d");
  EXPECT_TRUE(served.let_go());
  EXPECT_FALSE(second.let_go());
  EXPECT_FALSE(third.let_go());
  EXPECT_EQ(request(second, "again"), "again");
}

// Many silent connections past the limit: each new one takes the place of the oldest, and a request
// behind them all is answered, with the newest silent ones still open.
TEST_F(ServedConnections, AFloodOfSilentConnectionsKeepsToTheLimit) {
  start(connection_limit(8));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawClient>(port));
  RawClient real(port);
  ASSERT_TRUE(real.send_all("GET /echo/real HTTP/1.1\r\n\r\n"));
  const auto got = real.read(1);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(parse_answers(*got).size(), 1u);
  std::string held;
  for (auto& client : silent) held += client->let_go() ? '-' : 'o';
  EXPECT_EQ(held, std::string(33, '-') + std::string(7, 'o'));
}

// With every held connection busy, there is nothing to shed: a new connection is closed unanswered, and
// the busy ones are served.
TEST_F(ServedConnections, PastTheLimitWithNothingIdleANewConnectionIsClosed) {
  start(connection_limit(2));
  set_gate(false);
  RawClient first(port), second(port);
  ASSERT_TRUE(first.send_all("GET /gated/1 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(second.send_all("GET /gated/2 HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(waiting_at_gate(2));
  RawClient refused(port);
  refused.send_all("GET /echo/x HTTP/1.1\r\n\r\n");
  const auto nothing = refused.read();
  ASSERT_TRUE(nothing.has_value()) << "neither answered nor closed";
  EXPECT_TRUE(parse_answers(*nothing).empty());
  set_gate(true);
  for (RawClient* client : {&first, &second}) {
    const auto got = client->read(1);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(parse_answers(*got).size(), 1u);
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

template <typename State>
struct ScanCase {
  const char* what;
  std::string bytes;
  State state;
  std::size_t used;  // when complete: the length of what was scanned for (the rest follows it)
};

// Fed whole, then byte by byte as the bytes may arrive: the scanner ends in the case's state and, when
// complete, at its length.
template <typename Scanner, typename State>
void expect_scanned(const std::function<Scanner()>& fresh, const ScanCase<State>& c) {
  SCOPED_TRACE(c.what);
  Scanner whole = fresh();
  std::size_t used = 0;
  EXPECT_EQ(whole.feed(c.bytes.data(), c.bytes.size(), used), c.state);
  if (c.state == State::Complete) {
    EXPECT_EQ(used, c.used);
  }
  Scanner split = fresh();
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

TEST(RequestHeadScanner, FindsTheEndOfTheHeadAndItsBounds) {
  using State = RequestHeadScanner::State;
  std::string lines_at_bound = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < kMaxRequestHeaderLines; ++i) lines_at_bound += "A: 1\r\n";
  const std::string line_at_bound = "GET /" + std::string(kMaxRequestHead - 7, 'a') + "\r\n";
  const std::string line_past_bound = "GET /" + std::string(kMaxRequestHead - 4, 'a');
  const std::vector<ScanCase<State>> cases = {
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
  for (const auto& c : cases) expect_scanned<RequestHeadScanner>([] { return RequestHeadScanner(); }, c);
}

// Where a chunked body ends, and what is refused, with 16 bytes of data at the most.
TEST(ChunkedBodyScanner, FindsTheEndOfTheBodyAndItsBounds) {
  using State = ChunkedBodyScanner::State;
  const std::vector<ScanCase<State>> cases = {
      {"chunks and the next request", "3\r\nabc\r\nA;name=v\r\n0123456789\r\n0\r\n\r\nGET", State::Complete, 35},
      {"upper-case digits, leading zeros", "00B\r\n0123456789a\r\n0\r\n\r\n", State::Complete, 23},
      {"no chunk before the last", "0\r\n\r\n", State::Complete, 5},
      {"data up to the limit", "10\r\n0123456789abcdef\r\n0\r\n\r\n", State::Complete, 27},
      {"not yet ended", "3\r\nabc\r\n0\r\n", State::Incomplete, 0},
      {"data past the limit", "11\r\n", State::TooLarge, 0},
      {"data past the limit over chunks", "8\r\n01234567\r\n9\r\n", State::TooLarge, 0},
      {"a size too long for any count", "ffffffffffffffffff\r\n", State::TooLarge, 0},
      {"no digits", ";x\r\n", State::Malformed, 0},
      {"a sign", "+3\r\nabc\r\n", State::Malformed, 0},
      {"white space in the size", "3 \r\nabc\r\n", State::Malformed, 0},
      {"a size line ended by LF alone", "3\nabc\r\n", State::Malformed, 0},
      {"data without its line end", "3\r\nabcd\r\n", State::Malformed, 0},
      {"a trailer field", "0\r\nX-T: 1\r\n\r\n", State::Malformed, 0},
  };
  for (const auto& c : cases) expect_scanned<ChunkedBodyScanner>([] { return ChunkedBodyScanner(16); }, c);
}

}  // namespace
}  // namespace orx::host
