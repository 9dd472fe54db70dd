// The loopback HTTP transport of the bridge: assets, commands, frames and progress channels on
// 127.0.0.1, every request checked for the per-launch token, a loopback Host and no foreign Origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "host/app_context.h"
#include "host/manifest.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orx::host {

class StoppableHttpServer;

constexpr int kDefaultPort = 47218;

// Descriptors the bridge's connections never take: what a recording, a calibration run's images and
// manifest, the camera, an upload's pipes and the window open meanwhile.
constexpr std::uint64_t kReservedDescriptors = 256;
// The most connections the bridge holds when the process may open `open_files_limit` files: all but the
// reserve, or half of a limit too small for it.
std::size_t bridge_connection_share(std::uint64_t open_files_limit);

// A fresh 256-bit token as 64 lower-case hex digits.
std::string generate_token();

struct TransportOptions {
  int port = kDefaultPort;             // 0: any free port
  bool fall_back_to_free_port = true;  // when `port` is taken
  std::string token;
};

class HttpTransport {
 public:
  HttpTransport(std::shared_ptr<AppContext> app, Manifest manifest, TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own; the error text when no port could be bound.
  std::optional<std::string> start();
  // Stops accepting, ends open requests and the connections that wait for their next one, and joins the
  // serving thread. Idempotent.
  void stop();

  int port() const { return port_; }
  const std::string& token() const { return options_.token; }
  // Random, new in each launch, and given to the page in a readable cookie with the token's: a tab that
  // outlived a restart tells this launch's live sessions from the earlier one's, whose ids count from 1 too.
  const std::string& launch_id() const { return launch_id_; }
  std::string origin() const;
  // The address the window opens: the origin with the token in the query.
  std::string launch_url() const;
  // The recording preview's own address with the token, so a browser reaches it without the main page.
  std::string preview_url() const;

 private:
  void install_routes();
  // The checks every request passes first (loopback Host, no foreign Origin, the token); false when
  // `res` already holds the refusal or the cookie exchange.
  bool admit(const httplib::Request& req, httplib::Response& res);
  void serve_command(const httplib::Request& req, httplib::Response& res);
  void serve_frame(const httplib::Request& req, httplib::Response& res);
  void serve_channel(const httplib::Request& req, httplib::Response& res);
  void serve_asset(const httplib::Request& req, httplib::Response& res);

  std::shared_ptr<AppContext> app_;
  Manifest manifest_;
  TransportOptions options_;
  std::string launch_id_;
  std::unique_ptr<StoppableHttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orx::host