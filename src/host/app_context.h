// The application handle: managed states, progress channels, the worker pools that run commands and
// frame requests, the command handler, the frame-scheme handler and the window's controls. Cloned (as a
// shared pointer) by any thread that needs it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/channel.h"
#include "host/elastic_pool.h"
#include "host/frame_scheme.h"
#include "host/invoke.h"
#include "host/state.h"

namespace orx::host {

// What the window offers to the framework's own commands. Every call may come from any thread.
class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual void start_dragging() = 0;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual void close() = 0;
  // Native file dialogs; the chosen path(s) as JSON, or null when cancelled.
  virtual Json open_dialog(const Json& options) = 0;
  virtual Json save_dialog(const Json& options) = 0;
};

// True when the call was taken (answered now or later); false leaves it to "Command {} not found".
using CommandHandler = std::function<bool(Invoke&)>;

class AppContext {
 public:
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  StateRegistry states;
  ChannelHub channels;
  ElasticPool commands{{"orx-command", 64, std::chrono::milliseconds(5000)}};  // synchronous commands
  ElasticPool tasks{{"orx-task", 128, std::chrono::milliseconds(5000)}};       // asynchronous commands
  ElasticPool frames{{"orx-frame", 64, std::chrono::milliseconds(5000)}};      // orxframe requests

  void set_command_handler(CommandHandler handler);
  void set_frame_handler(FrameHandler handler);
  void set_window(std::shared_ptr<WindowControls> window);
  std::shared_ptr<WindowControls> window() const;

  // Delivers one call: parses the body, applies the framework's refusals, hands it to the command
  // handler (or to the framework's own commands) and calls `sink` exactly once with the answer.
  void invoke(const std::string& command, std::string_view body, Resolver::Sink sink);

  // Delivers one frame request on the frame pool; `sink` is called exactly once.
  void request_frame(FrameRequest request, FrameResponder::Sink sink);

  // Stops taking calls, runs what is queued, joins the pools and ends channel subscribers; managed
  // states are released afterwards by `release_states`.
  void drain();
  void release_states() { states.clear(); }
  bool draining() const { return draining_.load(); }

  std::shared_ptr<AppContext> handle() { return self_.lock(); }
  static std::shared_ptr<AppContext> create();

 private:
  void run_framework_command(Invoke& call);

  std::weak_ptr<AppContext> self_;
  mutable std::mutex mutex_;
  CommandHandler command_handler_;
  FrameHandler frame_handler_;
  std::shared_ptr<WindowControls> window_;
  std::atomic<bool> draining_{false};
};

template <class T>
std::shared_ptr<T> Invoke::state(std::string_view key) const {
  auto value = app_->states.get<T>();
  if (!value)
    throw CallRefused(fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        command_));
  return value;
}

}  // namespace orx::host