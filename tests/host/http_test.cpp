// The loopback HTTP transport for real: token, Host and Origin checks, the security policy header,
// Brotli and identity assets, JSON, raw-byte and failure replies, ordered progress over server-sent
// events, frame requests answered from another thread, and a slow command not delaying others.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "host/http_transport.h"
#include "raw_http_client.h"

namespace orx::host {
namespace {

// Opens in binary mode so the returned string holds the file's bytes exactly, for byte-for-byte
// comparison with asset bodies served over HTTP.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a fresh AppContext and HttpTransport on a free port, a command handler with a
// fixed set of test commands, and a frame handler that echoes what it was asked for.
class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = AppContext::create();
    app->set_command_handler([this](Invoke& call) { return handle(call); });
    // The frame reply is built on a detached thread, so the transport must accept a responder
    // called after the handler has returned and from another thread. The body is "path|query" so
    // tests can see exactly what reached the handler. The "*" CORS header set here is expected to
    // be removed before the reply goes out.
    app->set_frame_handler([](FrameRequest request, FrameResponder responder) {
      std::thread([request, responder] {
        FrameResponse response;
        response.headers = {{"Content-Type", "image/jpeg"}, {"Access-Control-Allow-Origin", "*"}};
        std::string body = request.path + "|" + request.query;
        response.body.assign(body.begin(), body.end());
        responder.respond(std::move(response));
      }).detach();
    });
    // Port 0 lets the system pick a port. The second option decides whether a taken port may fall
    // back to another (see the last test). An empty third option differs from the later test that
    // hands in an existing token.
    transport = std::make_unique<HttpTransport>(app, build_manifest(AssetTable(embedded_assets())),
                                                TransportOptions{0, true, ""});
    // start() returns an error only on failure, so an empty result means the transport is
    // listening.
    ASSERT_FALSE(transport->start().has_value());
    // This is the only Host form the checks accept besides "localhost" with the same port; the
    // refusal cases send it unless they set their own Host.
    host = "127.0.0.1:" + std::to_string(transport->port());
  }

  // Releasing "slow" first lets a command still blocked on slow_released finish, so stop() and
  // drain() are not left waiting on it.
  void TearDown() override {
    release_slow.set_value();
    transport->stop();
    app->drain();
  }

  // Returning true claims the command and false leaves it unknown, which yields the "not found"
  // reply. The Invoke is copied into a shared_ptr because the body runs later on app->commands,
  // after the caller's reference may be gone.
  bool handle(Invoke& call) {
    auto shared = std::make_shared<Invoke>(call);
    auto name = call.command();
    auto body = [this, shared, name] {
      auto& c = *shared;
      // Keys are given as b then a, but the reply reads {"a":..,"b":1}: a plain json object keeps
      // its keys sorted. "ordered" shows the opposite case.
      if (name == "hello")
        c.resolver().resolve({{"b", 1}, {"a", c.arg<std::string>("who")}});
      else if (name == "ordered") {
        // ordered_json keeps insertion order, so this reply must come out as {"b":1,"a":"declared
        // order"}.
        nlohmann::ordered_json record;
        record["b"] = 1;
        record["a"] = "declared order";
        c.resolver().answer(Outcome::ordered(record));
      } else if (name == "bytes")
        c.resolver().resolve_bytes({0x4f, 0x52, 0x58, 0x00, 0xff});
      else if (name == "fail_text")
        c.resolver().reject("plain failure");
      else if (name == "fail_object")
        c.resolver().reject({{"code", "LIVE_SESSION_NOT_STARTED"}});
      else if (name == "slow") {
        // Signals the test that this command holds a worker, then blocks until the test or
        // TearDown releases it.
        slow_started.set_value();
        slow_released.wait();
        c.resolver().resolve("slow done");
      } else if (name == "progress") {
        // Fifty sends happen before the resolve, so the stream test can check that all fifty
        // events and the end marker arrive before the reply.
        auto channel = c.channel("onProgress");
        for (int i = 0; i < 50; ++i) channel.send({{"step", i}});
        c.resolver().resolve("progress done");
      }
    };
    if (name == "hello" || name == "ordered" || name == "bytes" || name == "fail_text" || name == "fail_object" ||
        name == "slow" || name == "progress") {
      // A CallRefused thrown by the body is caught inside the submitted task, so it never leaves
      // the worker.
      app->commands.submit([body] {
        try {
          body();
        } catch (const CallRefused& e) {}
      });
      return true;
    }
    return false;
  }

  // Decompression is off so Brotli bodies arrive exactly as sent. The 30 s read timeout covers
  // streams that stay open until a command ends them.
  httplib::Client client() {
    httplib::Client cli("127.0.0.1", transport->port());
    cli.set_decompress(false);
    cli.set_read_timeout(30, 0);
    return cli;
  }

  httplib::Headers authorised(httplib::Headers extra = {}) {
    extra.emplace("Authorization", "Bearer " + transport->token());
    return extra;
  }

  // The command goes into the path unescaped, so a caller passes a name that is already
  // percent-encoded where that is needed.
  httplib::Result post(const std::string& command, const std::string& body) {
    auto cli = client();
    return cli.Post(("/ipc/" + command).c_str(), authorised(), body, "application/json");
  }

  std::shared_ptr<AppContext> app;
  std::unique_ptr<HttpTransport> transport;
  std::string host;
  std::promise<void> slow_started;
  std::promise<void> release_slow;
  // The future is taken when the fixture is built, so replacing release_slow later does not affect
  // waiters already holding this shared future.
  std::shared_future<void> slow_released = release_slow.get_future().share();
};

TEST_F(HttpFixture, RequestsWithoutTokenForeignHostOrForeignOriginAreRefused) {
  struct Case {
    std::string what;
    httplib::Headers headers;
    std::string method, path;
    int status;
  };
  std::string token = transport->token();
  std::string port = std::to_string(transport->port());
  std::string bearer = "Bearer " + token;
  std::string cookie = "orx_token=" + token;
  std::vector<Case> cases = {
      {"token by bearer", {{"Authorization", bearer}}, "GET", "/index.html", 200},
      {"token by cookie", {{"Cookie", "other=1; " + cookie}}, "GET", "/index.html", 200},
      {"no token", {}, "GET", "/index.html", 401},
      {"no token on a command", {}, "POST", "/ipc/hello", 401},
      {"no token on a frame", {}, "GET", "/orxframe/1/2?t=3", 401},
      {"no token on a channel", {}, "GET", "/channel/9", 401},
      {"wrong bearer", {{"Authorization", "Bearer " + std::string(64, '0')}}, "GET", "/", 401},
      {"token prefix", {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, "GET", "/", 401},
      {"token in a foreign cookie name", {{"Cookie", "orx_tokenx=" + token}}, "GET", "/", 401},
      {"foreign host", {{"Authorization", bearer}, {"Host", "evil.example:" + port}}, "GET", "/", 403},
      {"loopback host on another port", {{"Authorization", bearer}, {"Host", "127.0.0.1:1"}}, "GET", "/", 403},
      {"host without port", {{"Authorization", bearer}, {"Host", "127.0.0.1"}}, "GET", "/", 403},
      {"localhost host", {{"Authorization", bearer}, {"Host", "localhost:" + port}}, "GET", "/", 200},
      {"own origin", {{"Authorization", bearer}, {"Origin", "http://127.0.0.1:" + port}}, "POST", "/ipc/hello", 200},
      {"foreign origin", {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, "POST", "/ipc/hello", 403},
      {"foreign origin with cookie", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "GET", "/", 403},
      {"null origin", {{"Authorization", bearer}, {"Origin", "null"}}, "POST", "/ipc/hello", 403},
      {"https origin", {{"Authorization", bearer}, {"Origin", "https://127.0.0.1:" + port}}, "GET", "/", 403},
  };
  for (const auto& c : cases) {
    auto cli = client();
    auto headers = c.headers;
    // A default Host is added only when the case sets none, so the Host cases test their own
    // value.
    if (!headers.count("Host")) headers.emplace("Host", host);
    auto res = c.method == "GET" ? cli.Get(c.path.c_str(), headers)
                                 : cli.Post(c.path.c_str(), headers, R"({"who":"x"})", "application/json");
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    // No reply, allowed or refused, carries a CORS allow header.
    EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
  }
}

// Only "/" and "/mcap.html" accept the token in the query. A correct token yields a 303 to the
// same page without the query and sets the HttpOnly token cookie. A wrong token gets 401 with no
// cookie.
TEST_F(HttpFixture, LaunchUrlTradesTheTokenForAStrictHttpOnlyCookie) {
  auto cli = client();
  // The main page and the recording preview each trade the token and land on themselves; no other path does.
  struct Case {
    std::string page;
    std::string url;
  };
  const std::string origin = "http://127.0.0.1:" + std::to_string(transport->port());
  for (const Case& c : {Case{"/", transport->launch_url()}, Case{"/mcap.html", transport->preview_url()}}) {
    EXPECT_EQ(c.url, origin + c.page + "?token=" + transport->token());
    auto res = cli.Get((c.page + "?token=" + transport->token()).c_str());
    ASSERT_TRUE(res) << c.page;
    EXPECT_EQ(res->status, 303) << c.page;
    EXPECT_EQ(res->get_header_value("Location"), c.page);
    EXPECT_EQ(res->get_header_value("Set-Cookie"),
              "orx_token=" + transport->token() + "; Path=/; HttpOnly; SameSite=Strict");
    // Beside it, the launch's id for the page to read: no credential, so not HttpOnly.
    EXPECT_EQ(res->get_header_value("Set-Cookie", 1),
              "orx_launch=" + transport->launch_id() + "; Path=/; SameSite=Strict");

    // Sixty-four characters matches the real token's length, so only the content differs.
    auto wrong = cli.Get((c.page + "?token=" + std::string(64, 'a')).c_str());
    ASSERT_TRUE(wrong) << c.page;
    EXPECT_EQ(wrong->status, 401) << c.page;
    EXPECT_FALSE(wrong->has_header("Set-Cookie")) << c.page;
  }
  // A valid query token on any other path is still 401, because no cookie exchange happens there.
  auto elsewhere = cli.Get(("/assets/x.js?token=" + transport->token()).c_str());
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->status, 401);
  EXPECT_FALSE(elsewhere->has_header("Set-Cookie"));
  EXPECT_EQ(transport->token().size(), 64u);
}

TEST_F(HttpFixture, EachLaunchHasAnIdOfItsOwnEvenWithTheSameToken) {
  // Session ids count from 1 in every launch; the launch id is what tells two launches' sessions apart, so
  // it differs even where both launches are handed one token; the page can read it, so it is not taken from
  // the token.
  auto other = std::make_unique<HttpTransport>(app, build_manifest(AssetTable(embedded_assets())),
                                               TransportOptions{0, true, transport->token()});
  // A launch id is 32 lowercase hex characters and differs from the token's first half.
  EXPECT_EQ(transport->launch_id().size(), 32u);
  EXPECT_EQ(transport->launch_id().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(other->launch_id(), transport->launch_id());
  EXPECT_NE(transport->launch_id(), transport->token().substr(0, 32));
}

TEST_F(HttpFixture, AssetsCarryThePolicyAndComeBrotliOrPlainAsAccepted) {
  std::string index = read_file("fixtures/site/index.html");
  auto cli = client();
  // With "br" among the accepted encodings the page comes Brotli-compressed. gzip alone or
  // "br;q=0" both yield the plain body, so gzip is never produced and q=0 counts as refusal.
  auto br = cli.Get("/", authorised({{"Accept-Encoding", "gzip, deflate, br"}}));
  ASSERT_TRUE(br);
  EXPECT_EQ(br->status, 200);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(br->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(br->get_header_value("Content-Security-Policy"),
            "default-src 'self'; connect-src 'self' orxframe: http://orxframe.localhost; img-src 'self' data: "
            "blob: orxframe: http://orxframe.localhost; style-src 'self' 'unsafe-inline'");
  // The output buffer is made larger than the expected text. On return, size holds the decoded
  // length, which is used to cut the comparison string.
  std::vector<std::uint8_t> out(index.size() + 64);
  std::size_t size = out.size();
  ASSERT_EQ(BrotliDecoderDecompress(br->body.size(), reinterpret_cast<const std::uint8_t*>(br->body.data()), &size,
                                    out.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  EXPECT_EQ(std::string(out.begin(), out.begin() + size), index);

  for (std::string encoding : {"identity", "gzip", "br;q=0"}) {
    auto plain = cli.Get("/index.html", authorised({{"Accept-Encoding", encoding}}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->has_header("Content-Encoding")) << encoding;
    EXPECT_EQ(plain->body, index) << encoding;
  }
  auto script = cli.Get("/assets/app.js", authorised({{"Accept-Encoding", "identity"}}));
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, read_file("fixtures/site/assets/app.js"));
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto missing = cli.Get("/assets/none.js", authorised());
  ASSERT_TRUE(missing);
  // Even a 404 carries the security policy header.
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(missing->get_header_value("Content-Security-Policy").empty());
}

TEST_F(HttpFixture, TheReaderWorkerScriptCarriesOnlyItsOwnPolicy) {
  auto cli = client();
  for (std::string encoding : {"br", "identity"}) {
    // The reader worker script gets exactly one policy of its own, which permits eval, in both
    // encodings. An ordinary script keeps the page policy, with no eval allowed.
    auto worker = cli.Get("/assets/reader.worker-T3st.js", authorised({{"Accept-Encoding", encoding}}));
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->status, 200);
    EXPECT_EQ(worker->get_header_value_count("Content-Security-Policy"), 1u) << encoding;
    EXPECT_EQ(worker->get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self' 'unsafe-eval'");
  }
  auto page = cli.Get("/assets/app.js", authorised());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->get_header_value_count("Content-Security-Policy"), 1u);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").find("unsafe-eval"), std::string::npos);
}

// A resolve gives 200 JSON and raw bytes give 200 octet-stream. A text rejection gives 400 plain
// text and an object rejection gives 400 JSON. An unclaimed name gives 400 "not found", while the
// framework-style name gets the ACL refusal text instead.
TEST_F(HttpFixture, CommandRepliesByKind) {
  struct Case {
    std::string command, body;
    int status;
    std::string content_type, reply;
  };
  for (const auto& c : std::vector<Case>{
           {"hello", R"({"who":"me"})", 200, "application/json", R"({"a":"me","b":1})"},
           {"ordered", "{}", 200, "application/json", R"({"b":1,"a":"declared order"})"},
           {"bytes", "{}", 200, "application/octet-stream", std::string("ORX\0\xff", 5)},
           {"fail_text", "{}", 400, "text/plain; charset=utf-8", "plain failure"},
           {"fail_object", "{}", 400, "application/json", R"({"code":"LIVE_SESSION_NOT_STARTED"})"},
           {"nope", "{}", 400, "text/plain; charset=utf-8", "Command nope not found"},
           {"plugin:dialog|message", "{}", 400, "text/plain; charset=utf-8",
            "Command plugin:dialog|message not allowed by ACL"},
       }) {
    auto res = post(c.command, c.body);
    ASSERT_TRUE(res) << c.command;
    EXPECT_EQ(res->status, c.status) << c.command;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type) << c.command;
    EXPECT_EQ(res->body, c.reply) << c.command;
  }
  // The framework command's name travels percent-encoded in the path.
  auto encoded = post("plugin%3Adialog%7Cmessage", "{}");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(encoded->body, "Command plugin:dialog|message not allowed by ACL");
}

TEST_F(HttpFixture, ProgressChannelStreamsInOrderAndEndsBeforeTheReply) {
  std::string stream;
  // The subscriber may connect before or after the command sends. The reconnect test shows a
  // channel keeps its events for a later reader, so the expected stream holds either way.
  std::thread subscriber([&] {
    auto cli = client();
    cli.Get("/channel/77", authorised(), [&](const char* data, std::size_t n) {
      stream.append(data, n);
      return true;
    });
  });
  // The "__channel__77" argument ties the command's onProgress channel to the stream at
  // /channel/77.
  auto res = post("progress", R"({"onProgress":"__channel__77"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "\"progress done\"");
  // The join returns only because the server closes the stream after the end event; without that
  // it would wait out the read timeout.
  subscriber.join();  // the stream ended on its own
  std::string expected;
  // Each event carries its index as id, e.g. step 3 is "id: 3\ndata: {\"step\":3}\n\n", and the
  // stream ends with "event: end" and empty data.
  for (int i = 0; i < 50; ++i)
    expected += "id: " + std::to_string(i) + "\ndata: {\"step\":" + std::to_string(i) + "}\n\n";
  expected += "event: end\ndata: \n\n";
  EXPECT_EQ(stream, expected);
}

TEST_F(HttpFixture, AReconnectingSubscriberResumesAfterTheLastEventItSaw) {
  // The channel is filled and closed with zero waits before anyone subscribes, so the GET below
  // reads only what was kept.
  auto channel = app->channels.open("88");
  for (int i = 0; i < 5; ++i) channel.send({{"step", i}});
  std::thread closer(
      [&] { app->channels.flush_and_close(channel, std::chrono::milliseconds(0), std::chrono::milliseconds(0)); });
  closer.join();
  std::string stream;
  auto cli = client();
  // Last-Event-ID 2 skips events 0 to 2, so only 3 and 4 and the end marker follow.
  cli.Get("/channel/88", authorised({{"Last-Event-ID", "2"}}), [&](const char* data, std::size_t n) {
    stream.append(data, n);
    return true;
  });
  EXPECT_EQ(stream, "id: 3\ndata: {\"step\":3}\n\nid: 4\ndata: {\"step\":4}\n\nevent: end\ndata: \n\n");
}

// On the transport itself: a refused request's body never becomes the next request on its connection, and
// no "100 Continue" goes out before the token, Host and Origin checks have let a request in.
TEST_F(HttpFixture, ARefusedRequestsBodyIsNeverReadAsTheNext) {
  const std::string hello = R"({"who":"next"})";
  const std::string good = "POST /ipc/hello HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
                           transport->token() + "\r\nContent-Length: " + std::to_string(hello.size()) + "\r\n\r\n" +
                           hello;
  struct Case {
    const char* what;
    std::string refused;  // sent with the good request right behind it
    int status;
  };
  const std::string body = R"({"who":"first"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::vector<Case> cases = {
      {"no token", "POST /ipc/hello HTTP/1.1\r\nHost: " + host + "\r\n" + length + "\r\n" + body, 401},
      {"a foreign Origin",
       "POST /ipc/hello HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://example.com\r\n" + "Authorization: Bearer " +
           transport->token() + "\r\n" + length + "\r\n" + body,
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RawClient client(transport->port());
    ASSERT_TRUE(client.send_all(c.refused + good));
    const auto got = client.read(2);
    ASSERT_TRUE(got.has_value());
    const auto answers = test::parse_answers(*got);
    ASSERT_EQ(answers.size(), 2u) << *got;
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, R"({"a":"next","b":1})");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", asking for 100-continue");
    // Only the headers are kept. The client then asks for 100-continue and never sends the body,
    // so the single answer must be the refusal, marked as closing, with no interim 100 before it.
    const std::string head = c.refused.substr(0, c.refused.find("\r\n\r\n"));
    test::RawClient client(transport->port());
    ASSERT_TRUE(client.send_all(head + "\r\nExpect: 100-continue\r\n\r\n"));
    const auto got = client.read();
    ASSERT_TRUE(got.has_value()) << "neither answered nor closed";
    const auto answers = test::parse_answers(*got);
    ASSERT_EQ(answers.size(), 1u) << *got;
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_TRUE(answers[0].closes);
  }
}

// A progress stream held open on a raw socket; the status code of its answer.
struct OpenStream {
  // Closing the socket in the destructor ends the stream, which is how the bound test frees
  // subscribers.
  int fd = -1;
  int status = 0;
  ~OpenStream() {
    if (fd >= 0) ::close(fd);
  }
};

// A raw socket keeps the stream open without a client thread. The status stays 0 if connecting,
// writing or reading fails.
std::unique_ptr<OpenStream> open_stream(int port, const std::string& token, const std::string& id) {
  auto stream = std::make_unique<OpenStream>();
  stream->fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(stream->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return stream;
  const std::string request = "GET /channel/" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  if (::write(stream->fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return stream;
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(stream->fd, &c, 1) == 1) head.push_back(c);
  // Works on "HTTP/1.1 200 OK": characters 9 to 11 are "200".
  if (head.rfind("HTTP/1.1 ", 0) == 0) stream->status = std::stoi(head.substr(9, 3));
  return stream;
}

// Open progress streams are bounded and freed when they close; commands, assets and frames are
// served while the most streams are open.
TEST_F(HttpFixture, OpenProgressStreamsAreBoundedAndFreed) {
  std::vector<std::unique_ptr<OpenStream>> streams;
  // Each stream uses its own id, so the limit counted is subscribers, not channels.
  for (std::size_t i = 0; i < ChannelHub::kMaxSubscribers; ++i) {
    streams.push_back(open_stream(transport->port(), transport->token(), "s" + std::to_string(i)));
    ASSERT_EQ(streams.back()->status, 200) << i;
  }
  // One stream past the bound is refused with 503 and a text reason, while commands and frames are
  // still answered.
  auto refused = client().Get("/channel/one-too-many", authorised());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "too many progress streams are open");

  auto hello = post("hello", R"({"who":"x"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  auto frame = client().Get("/orxframe/1/2?t=5", authorised());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  EXPECT_EQ(app->channels.subscriber_count(), ChannelHub::kMaxSubscribers);

  // Streams that no command ever fed leave nothing behind once they close.
  streams.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((app->channels.subscriber_count() != 0 || app->channels.channel_count() != 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(app->channels.subscriber_count(), 0u);
  EXPECT_EQ(app->channels.channel_count(), 0u);
  // Once freed, a new stream is accepted again.
  auto again = open_stream(transport->port(), transport->token(), "after");
  EXPECT_EQ(again->status, 200);
}

// Ended channels nobody subscribed to are kept only up to a bound.
TEST_F(HttpFixture, EndedChannelsWithoutSubscriberAreBounded) {
  // Two hundred channels are ended with no subscriber. The open "last" channel accounts for the +1
  // in the bound.
  for (int i = 0; i < 200; ++i) {
    auto channel = app->channels.open("c" + std::to_string(i));
    app->channels.flush_and_close(channel, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  }
  app->channels.open("last");
  EXPECT_LE(app->channels.channel_count(), ChannelHub::kMaxEndedKept + 1);
}

TEST_F(HttpFixture, ASlowSynchronousCommandDoesNotDelayOtherRequests) {
  // The post runs on its own thread because the reply is held until the test releases "slow".
  std::future<httplib::Result> slow = std::async(std::launch::async, [this] { return post("slow", "{}"); });
  slow_started.get_future().wait();
  // While "slow" holds its worker, a command, an asset and a frame are all answered.
  auto hello = post("hello", R"({"who":"x"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  auto cli = client();
  auto asset = cli.Get("/", authorised());
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  auto frame = cli.Get("/orxframe/1/2?t=5", authorised());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->status, 200);
  // A zero wait that times out proves "slow" was still pending while the other three requests
  // completed.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release_slow.set_value();
  // The promise is already satisfied here, and setting it again in TearDown would throw, so a
  // fresh one is put in its place.
  release_slow = std::promise<void>();  // TearDown releases a fresh one
  auto slow_res = slow.get();
  ASSERT_TRUE(slow_res);
  EXPECT_EQ(slow_res->body, "\"slow done\"");
}

TEST_F(HttpFixture, FrameRequestsKeepTheRawQueryAndAreNeverCachedOrShared) {
  auto cli = client();
  // The frame handler gets the path after "/orxframe" and the query exactly as sent,
  // percent-encoding and repeated keys included. The reply is marked no-store, and the handler's
  // "*" CORS header does not reach the client.
  auto res = cli.Get("/orxframe/7/2?t=%2B12&t=13", authorised());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "/7/2|t=%2B12&t=13");
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
}

TEST(HttpTransport, ATakenPortFallsBackToAFreeOne) {
  auto app = AppContext::create();
  // With fallback allowed, asking for a taken port starts on another port with a token of its own.
  // With fallback off, start() returns an error.
  HttpTransport first(app, build_manifest(AssetTable(embedded_assets())), TransportOptions{0, true, ""});
  ASSERT_FALSE(first.start().has_value());
  HttpTransport second(app, build_manifest(AssetTable(embedded_assets())), TransportOptions{first.port(), true, ""});
  ASSERT_FALSE(second.start().has_value());
  EXPECT_NE(second.port(), first.port());
  EXPECT_NE(second.token(), first.token());
  HttpTransport strict(app, build_manifest(AssetTable(embedded_assets())), TransportOptions{first.port(), false, ""});
  EXPECT_TRUE(strict.start().has_value());
  // The strict transport never started, so only the two running ones are stopped before draining.
  first.stop();
  second.stop();
  app->drain();
}

}  // namespace
}  // namespace orx::host
