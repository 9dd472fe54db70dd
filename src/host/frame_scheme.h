// The asynchronous custom scheme "orxframe": a request (path and raw query) and a responder that a
// handler may answer later, once, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/shared_bytes.h"

namespace orx::host {

struct FrameRequest {
  std::string method;  // "GET"
  std::string path;    // after the scheme's prefix, starting with "/", still percent-encoded
  std::string query;   // the raw query without "?", "" when none
  std::string uri;     // the request in the scheme's http form: http://orxframe.localhost<path>[?query]
};

struct FrameResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Content-Type", "image/jpeg"}
  base::SharedBytes body;                                    // shared with whoever produced it: sent without a copy
};

class FrameResponder {
 public:
  using Sink = std::function<void(FrameResponse)>;
  FrameResponder() = default;
  explicit FrameResponder(Sink sink);
  // False when already answered. A responder dropped unanswered answers 500.
  bool respond(FrameResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using FrameHandler = std::function<void(FrameRequest, FrameResponder)>;

}  // namespace orx::host