// The HTTP server of the loopback transport: the library's server, with each connection served by a
// loop of our own. A connection holds a worker of the pool only while it has a whole request to answer:
// heads and bodies still arriving and connections waiting between requests are parked on one thread that
// bounds each head in size, lines and time and each body in size and time, and a stop closes them all at
// once. Each request's end is known before the library reads it, so what one request leaves unread never
// becomes the next; and the server holds at most a set number of connections, shedding idle ones first.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace orx::host {

class StoppableHttpServer : public httplib::Server {
 public:
  StoppableHttpServer();
  ~StoppableHttpServer() override;
  StoppableHttpServer(const StoppableHttpServer&) = delete;
  StoppableHttpServer& operator=(const StoppableHttpServer&) = delete;

  // How long a request head may take from its first byte before it is answered 408 and closed.
  void set_head_timeout(std::chrono::milliseconds timeout) { head_timeout_ = timeout; }
  // How long a request body may take once its head is whole before it is answered 408 and closed;
  // unset, a bound sized to the body limit (see body_timeout()).
  void set_body_timeout(std::chrono::milliseconds timeout) { body_timeout_ = timeout; }
  std::chrono::milliseconds body_timeout() const;
  // The most connections held at once. Past it, a new connection first closes the oldest one that has
  // sent nothing, else the oldest waiting between requests; with neither, the new one is closed.
  void set_connection_limit(std::size_t limit) { connection_limit_ = limit; }

  // Serves on the bound port until stopped, with the system's listen backlog: the library's own is 5,
  // which makes a burst of clients wait for connect retries.
  bool serve();

  // Stops accepting, closes every connection that has not yet sent a whole request and wakes those that
  // read one, which then close; a request being answered is answered first.
  void stop_serving();

  // Defined where the server is: an accepted connection with what was read from it, and the task queue
  // that owns the pool and the park.
  struct Connection;
  class ConnectionQueue;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers the requests whose heads are whole in `connection`'s buffer, in order, then parks it for the
  // next one (or closes it).
  void serve_connection(std::shared_ptr<Connection> connection);
  void begin_stop();

  int wake_fd_ = -1;  // readable once a stop began, for every connection at once
  std::atomic<bool> stopping_{false};
  std::chrono::milliseconds head_timeout_{5000};
  std::optional<std::chrono::milliseconds> body_timeout_;
  std::size_t connection_limit_ = SIZE_MAX;
  std::atomic<std::size_t> open_connections_{0};
  std::atomic<ConnectionQueue*> queue_{nullptr};  // the pool and the park of the current serve()
};

}  // namespace orx::host
