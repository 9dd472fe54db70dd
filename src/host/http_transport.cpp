// The loopback HTTP transport; see http_transport.h. Connections are served by an elastic pool (see
// stoppable_http_server.h) so long commands, frame requests and open progress streams never starve one
// another.
#include "host/http_transport.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <future>
#include <optional>
#include <stdexcept>

#include "host/stoppable_http_server.h"
#include "base/open_files.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace orx::host {
namespace {

constexpr std::string_view kCookieName = "orx_token";
// Readable by the page (not a credential): names the launch, so a page can tell a live session it started in
// this launch from one of an earlier launch that has the same id.
constexpr std::string_view kLaunchCookieName = "orx_launch";
// Set on the request by the pre-routing check; see strip_accept_encoding.
constexpr const char* kAcceptsBrotliMark = "X-Orx-Accepts-Brotli";

bool token_equals(std::string_view given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string_view cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto item = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return {};
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

std::string query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

std::string raw_path_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? req.target : req.target.substr(0, q);
}

// The library compresses responses on its own when the client accepts it, which would compress the
// already-compressed assets a second time. The decision is ours: the header is replaced by a mark.
void strip_accept_encoding(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  bool br = false;
  auto range = headers.equal_range("Accept-Encoding");
  for (auto it = range.first; it != range.second; ++it) br = br || accepts_brotli(it->second);
  headers.erase("Accept-Encoding");
  headers.erase(kAcceptsBrotliMark);
  if (br) headers.emplace(kAcceptsBrotliMark, "1");
}

// Host first: a foreign name means another site reached us through its own DNS (rebinding).
std::optional<std::string_view> foreign_address(const httplib::Request& req, int listening_port) {
  const auto host = req.get_header_value("Host");
  const auto port = std::to_string(listening_port);
  if (!(host == "127.0.0.1:" + port || base::equals_ignoring_ascii_case(host, "localhost:" + port)))
    return "forbidden: the Host header must name this program on the loopback address";
  if (req.has_header("Origin")) {
    const auto origin = req.get_header_value("Origin");
    if (!(origin == "http://127.0.0.1:" + port || base::equals_ignoring_ascii_case(origin, "http://localhost:" + port)))
      return "forbidden: foreign origin";
  }
  return std::nullopt;
}

// The pages a launch address may open: the main page and the recording preview, each reached without the
// other. The redirect goes to the page asked for, never to a caller's text.
std::optional<std::string_view> launch_page(std::string_view path) {
  for (std::string_view page : {"/", "/mcap.html"})
    if (path == page) return page;
  return std::nullopt;
}

void trade_token_for_cookie(const httplib::Request& req, httplib::Response& res, const std::string& token,
                            const std::string& launch_id, std::string_view page) {
  if (!token_equals(req.get_param_value("token"), token)) return refuse(res, 401, "missing or invalid token");
  res.status = 303;
  res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, token));
  res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; SameSite=Strict", kLaunchCookieName, launch_id));
  res.set_header("Location", std::string(page));
  res.set_header("Cache-Control", "no-store");
}

// The token as a bearer header or as the cookie the launch address set.
bool carries_token(const httplib::Request& req, const std::string& token) {
  const auto auth = req.get_header_value("Authorization");
  if (auth.rfind("Bearer ", 0) == 0 && token_equals(std::string_view(auth).substr(7), token)) return true;
  auto range = req.headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it)
    if (token_equals(cookie_value(it->second, kCookieName), token)) return true;
  return false;
}

std::string random_hex(std::size_t size, const char* purpose) {
  unsigned char bytes[32];
  if (size > sizeof bytes || RAND_bytes(bytes, static_cast<int>(size)) != 1)
    throw std::runtime_error(fmt::format("no randomness for the {}", purpose));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

std::size_t bridge_connection_share(std::uint64_t open_files_limit) {
  const std::uint64_t share =
      open_files_limit > 2 * kReservedDescriptors ? open_files_limit - kReservedDescriptors : open_files_limit / 2;
  return static_cast<std::size_t>(std::min<std::uint64_t>(share, SIZE_MAX));
}

std::string generate_token() {
  return random_hex(32, "launch token");
}

HttpTransport::HttpTransport(std::shared_ptr<AppContext> app, Manifest manifest, TransportOptions options)
    : app_(std::move(app)),
      manifest_(std::move(manifest)),
      options_(std::move(options)),
      launch_id_(random_hex(16, "launch id")) {
  if (options_.token.empty()) options_.token = generate_token();
}

HttpTransport::~HttpTransport() {
  stop();
}

std::string HttpTransport::origin() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::string HttpTransport::launch_url() const {
  return fmt::format("{}/?token={}", origin(), options_.token);
}

std::string HttpTransport::preview_url() const {
  return fmt::format("{}/mcap.html?token={}", origin(), options_.token);
}

std::optional<std::string> HttpTransport::start() {
  server_ = std::make_unique<StoppableHttpServer>();
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(5);
  server_->set_payload_max_length(16u << 20);
  server_->set_connection_limit(bridge_connection_share(base::open_files_limit()));
  server_->set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second instance share the port and
  // take half of our requests; a taken port must be seen as taken.
  server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_default_headers({
      {"Content-Security-Policy", manifest_.content_security_policy},
      {"X-Content-Type-Options", "nosniff"},
  });
  install_routes();

  int port = -1;
  if (options_.port != 0 && server_->bind_to_port("127.0.0.1", options_.port)) port = options_.port;
  if (port < 0 && (options_.port == 0 || options_.fall_back_to_free_port))
    port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return fmt::format("cannot listen on 127.0.0.1 port {}", options_.port);
  port_ = port;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    base::set_current_thread_name("orx-http-listen");
    server_->serve();
    *ended = true;
  });
  // stop() only reaches a server that is already listening, so start() returns once it is.
  while (!server_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) return fmt::format("serving on 127.0.0.1 port {} ended at once", port_);
  // Whoever opens the asked-for port (a bookmark, the front end's dev proxy) would find nothing, or a
  // second instance, there: the console says where this one serves instead.
  if (port_ != options_.port && options_.port != 0)
    std::fprintf(stderr, "127.0.0.1 port %d is taken: serving on port %d instead\n", options_.port, port_);
  return std::nullopt;
}

void HttpTransport::stop() {
  if (server_) server_->stop_serving();
  if (thread_.joinable()) thread_.join();
}

void HttpTransport::install_routes() {
  auto& svr = *server_;
  using Handler = void (HttpTransport::*)(const httplib::Request&, httplib::Response&);
  auto route = [this](Handler handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) { (this->*handler)(req, res); };
  };
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });
  svr.Post(R"(/ipc/(.+))", route(&HttpTransport::serve_command));
  svr.Get(R"(/orxframe(/.*)?)", route(&HttpTransport::serve_frame));
  svr.Get(R"(/channel/([A-Za-z0-9_-]{1,64}))", route(&HttpTransport::serve_channel));
  svr.Get(R"(/.*)", route(&HttpTransport::serve_asset));
}

bool HttpTransport::admit(const httplib::Request& req, httplib::Response& res) {
  strip_accept_encoding(req);
  if (auto refusal = foreign_address(req, port_)) {
    refuse(res, 403, *refusal);
    return false;
  }
  // The window opens "/?token=...", a browser may open the preview's "/mcap.html?token=...": trade it for the
  // cookie and drop it from the address.
  if (auto page = launch_page(req.path); page && req.method == "GET" && req.has_param("token")) {
    trade_token_for_cookie(req, res, options_.token, launch_id_, *page);
    return false;
  }
  if (!carries_token(req, options_.token)) {
    refuse(res, 401, "missing or invalid token");
    return false;
  }
  return true;
}

void HttpTransport::serve_command(const httplib::Request& req, httplib::Response& res) {
  std::string command = req.matches[1];
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto answer = promise->get_future();
  app_->invoke(command, req.body, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
  Outcome outcome = answer.get();
  res.set_header("Cache-Control", "no-store");
  switch (outcome.kind) {
    case Outcome::Kind::Json:
      res.status = 200;
      res.set_content(outcome.ordered_text.empty() ? outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace)
                                                   : outcome.ordered_text,
                      "application/json");
      break;
    case Outcome::Kind::Bytes:
      res.status = 200;
      res.set_content(std::string(outcome.bytes.begin(), outcome.bytes.end()), "application/octet-stream");
      break;
    case Outcome::Kind::Failure:
      res.status = 400;
      if (outcome.value.is_string())
        res.set_content(outcome.value.get<std::string>(), "text/plain; charset=utf-8");
      else
        res.set_content(outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
      break;
  }
}

void HttpTransport::serve_frame(const httplib::Request& req, httplib::Response& res) {
  FrameRequest request;
  request.method = req.method;
  request.path = raw_path_of(req).substr(std::string_view("/orxframe").size());
  if (request.path.empty()) request.path = "/";
  request.query = query_of(req);
  request.uri = "http://orxframe.localhost" + request.path + (request.query.empty() ? "" : "?" + request.query);
  auto promise = std::make_shared<std::promise<FrameResponse>>();
  auto answer = promise->get_future();
  app_->request_frame(std::move(request),
                      [promise](FrameResponse response) { promise->set_value(std::move(response)); });
  FrameResponse response = answer.get();
  res.status = response.status;
  std::string content_type = "application/octet-stream";
  bool cache_set = false;
  for (auto& [name, value] : response.headers) {
    if (base::equals_ignoring_ascii_case(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    if (base::equals_ignoring_ascii_case(name, "Cache-Control")) cache_set = true;
    // Same origin only: the scheme's answers never widen who may read them.
    if (base::equals_ignoring_ascii_case(name, "Access-Control-Allow-Origin")) continue;
    res.set_header(name.c_str(), value);
  }
  if (!cache_set) res.set_header("Cache-Control", "no-store");
  // Written to the socket straight from the shared bytes: a frame is never copied on its way out.
  const std::size_t size = response.body.size();
  if (size == 0) return res.set_content("", 0, content_type);
  res.set_content_provider(
      size, content_type.c_str(),
      [body = std::move(response.body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body.view().data() + offset, length);
      });
}

void HttpTransport::serve_channel(const httplib::Request& req, httplib::Response& res) {
  auto app = app_;
  ChannelHub::Refusal refusal = ChannelHub::Refusal::None;
  auto state = app->channels.subscribe(req.matches[1], refusal);
  if (refusal == ChannelHub::Refusal::TooManyStreams) return refuse(res, 503, "too many progress streams are open");
  if (!state) return refuse(res, 409, "channel already has a subscriber");
  res.set_header("Cache-Control", "no-store");
  // A reconnecting EventSource names the last event it saw; resume after it instead of repeating.
  std::uint64_t resume = 0;
  if (auto last = req.get_header_value("Last-Event-ID"); !last.empty()) {
    std::uint64_t seen = 0;
    auto [ptr, ec] = std::from_chars(last.data(), last.data() + last.size(), seen);
    if (ec == std::errc() && ptr == last.data() + last.size()) resume = seen + 1;
  }
  auto position = std::make_shared<std::uint64_t>(resume);
  res.set_chunked_content_provider(
      "text/event-stream",
      [app, state, position](std::size_t, httplib::DataSink& sink) {
        bool finished = false;
        auto message = app->channels.next(state, *position, std::chrono::milliseconds(250), finished);
        if (message) {
          auto event = fmt::format("id: {}\ndata: {}\n\n", *position, *message);
          if (!sink.write(event.data(), event.size())) return false;
          ++*position;
          app->channels.mark_delivered(state, *position);
          return true;
        }
        if (finished) {
          static constexpr std::string_view kEnd = "event: end\ndata: \n\n";
          sink.write(kEnd.data(), kEnd.size());
          sink.done();
          return true;
        }
        return sink.is_writable();
      },
      [app, state](bool) { app->channels.unsubscribe(state); });
}

void HttpTransport::serve_asset(const httplib::Request& req, httplib::Response& res) {
  const auto* asset = manifest_.assets.find(req.path);
  if (!asset) return refuse(res, 404, "not found");
  res.set_header("Vary", "Accept-Encoding");
  res.set_header("Cache-Control", "no-cache");
  for (const auto& policy : manifest_.asset_policies) {
    if (!std::string_view(asset->path).starts_with(policy.path_prefix)) continue;
    // Replaces the pages' policy: two policies would both be enforced.
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", policy.content_security_policy);
  }
  if (req.has_header(kAcceptsBrotliMark)) {
    res.set_header("Content-Encoding", "br");
    res.set_content(reinterpret_cast<const char*>(asset->brotli), asset->brotli_size,
                    std::string(asset->mime_type).c_str());
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) return refuse(res, 500, "embedded asset is damaged");
  res.set_content(std::string(bytes->begin(), bytes->end()), std::string(asset->mime_type).c_str());
}

}  // namespace orx::host