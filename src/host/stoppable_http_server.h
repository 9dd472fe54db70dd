// The HTTP server of the loopback transport: the library's server, with each connection served by a
// loop of our own so that a stop ends the connections that only wait for their next request.
#pragma once

#include <httplib.h>

#include <atomic>

namespace orx::host {

class StoppableHttpServer : public httplib::Server {
 public:
  StoppableHttpServer();
  ~StoppableHttpServer() override;
  StoppableHttpServer(const StoppableHttpServer&) = delete;
  StoppableHttpServer& operator=(const StoppableHttpServer&) = delete;

  // Stops accepting and wakes every connection that waits for its next request, which then closes; a
  // request being answered is answered first. The library's stop alone leaves such a connection open for
  // the rest of its keep-alive time, and the serving thread waits for it.
  void stop_serving();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Whether a next request began on `sock` within the keep-alive time, before any stop.
  bool next_request_arrives(socket_t sock) const;

  int wake_fd_ = -1;  // readable once a stop began, for every connection at once
  std::atomic<bool> stopping_{false};
};

}  // namespace orx::host
