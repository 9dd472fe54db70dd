// The command bridge: call delivery, the framework's refusal texts, its own window and dialog commands
// under the window's capability, resolvers and frame responders that answer exactly once.
#include <array>
#include <algorithm>

#include "base/json_kind.h"
#include "base/text.h"
#include "host/app_context.h"

namespace orx::host {

// ---- Resolver ---------------------------------------------------------------------------------------

struct Resolver::State {
  // Shared by every copy of a Resolver, so the answer flag and the attached channels are common to
  // all of them.
  std::string command;
  Sink sink;
  ChannelHub* hub = nullptr;
  std::atomic<bool> answered{false};
  std::mutex mutex;
  std::vector<Channel> channels;

  // Runs when the last copy is gone; if nothing answered, the sink still gets one failure, so a
  // handler that drops a call never leaves the front end waiting.
  ~State() {
    if (!answered.exchange(true) && sink) {
      sink(Outcome::failure(fmt::format("command {} ended without an answer", command)));
    }
  }
};

Resolver::Resolver(std::string command, Sink sink, ChannelHub* hub) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->hub = hub;
}

// The atomic exchange lets only the first caller through, and later answers return false. Channels
// are swapped out under the mutex and then flushed outside it, each waiting up to 2 s without a
// subscriber and 10 s overall, before the sink runs.
bool Resolver::answer(Outcome outcome) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  std::vector<Channel> channels;
  {
    std::lock_guard<std::mutex> held(state_->mutex);
    channels.swap(state_->channels);
  }
  // Progress must reach the front end before the reply it belongs to.
  for (const auto& channel : channels) {
    if (state_->hub)
      state_->hub->flush_and_close(channel, std::chrono::milliseconds(2000), std::chrono::milliseconds(10000));
  }
  if (state_->sink) state_->sink(std::move(outcome));
  return true;
}

bool Resolver::answered() const {
  return state_ && state_->answered.load();
}

// Channels attached here are flushed and closed by `answer`, ahead of the reply.
void Resolver::attach_channel(const Channel& channel) const {
  if (!state_) return;
  std::lock_guard<std::mutex> held(state_->mutex);
  state_->channels.push_back(channel);
}

// ---- FrameResponder ---------------------------------------------------------------------------------

struct FrameResponder::State {
  Sink sink;
  std::atomic<bool> answered{false};
  // A responder dropped without responding produces a plain-text 500, so every frame request gets
  // exactly one response.
  ~State() {
    if (!answered.exchange(true) && sink) {
      FrameResponse dropped;
      dropped.status = 500;
      dropped.headers.emplace_back("Content-Type", "text/plain");
      std::string text = "frame request ended without an answer";
      dropped.body.assign(text.begin(), text.end());
      sink(std::move(dropped));
    }
  }
};

FrameResponder::FrameResponder(Sink sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool FrameResponder::respond(FrameResponse response) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(response));
  return true;
}

// ---- Invoke -----------------------------------------------------------------------------------------

Channel Invoke::channel(std::string_view key) const {
  // The argument must be "__channel__" followed by a valid id, for example "__channel__up-1" opens
  // channel "up-1". The channel is tied to this call's resolver so it closes when the call is
  // answered.
  auto text = arg<std::string>(key);
  constexpr std::string_view prefix = "__channel__";
  if (text.rfind(prefix, 0) != 0 || !ChannelHub::valid_id(std::string_view(text).substr(prefix.size())))
    throw ArgumentError(key, command_, fmt::format("invalid channel reference {}", base::json_string_echo(text)));
  auto channel = app_->channels.open(text.substr(prefix.size()));
  resolver_.attach_channel(channel);
  return channel;
}

// ---- AppContext -------------------------------------------------------------------------------------

AppContext::AppContext() = default;

// Draining here stops and joins the pools before the members they use are destroyed.
AppContext::~AppContext() {
  drain();
}

// `self_` is set only here, so `handle()` returns null for an AppContext built any other way.
std::shared_ptr<AppContext> AppContext::create() {
  auto app = std::make_shared<AppContext>();
  app->self_ = app;
  return app;
}

// The handlers and window are swapped under `mutex_`; readers copy them out under the same lock
// and then call them without holding it.
void AppContext::set_command_handler(CommandHandler handler) {
  std::lock_guard<std::mutex> held(mutex_);
  command_handler_ = std::move(handler);
}

void AppContext::set_frame_handler(FrameHandler handler) {
  std::lock_guard<std::mutex> held(mutex_);
  frame_handler_ = std::move(handler);
}

void AppContext::set_window(std::shared_ptr<WindowControls> window) {
  std::lock_guard<std::mutex> held(mutex_);
  window_ = std::move(window);
}

std::shared_ptr<WindowControls> AppContext::window() const {
  std::lock_guard<std::mutex> held(mutex_);
  return window_;
}

namespace {

// The framework commands the main window's capability grants: window control and the open and save
// dialogs. Any other framework command is refused, as are the message, ask and confirm dialogs.
constexpr std::array<std::string_view, 7> kGrantedFrameworkCommands = {
    "plugin:window|start_dragging", "plugin:window|minimize", "plugin:window|toggle_maximize",
    "plugin:window|is_maximized",   "plugin:window|close",    "plugin:dialog|open",
    "plugin:dialog|save",
};

bool is_framework_command(std::string_view name) {
  return name.rfind("plugin:", 0) == 0;
}

}  // namespace

// Refusals are checked in a fixed order: shutting down, a bad argument body, framework commands
// outside the granted list, and finally the handler's verdict. Errors from the handler after it
// has already answered are absorbed, because `reject` on an answered resolver does nothing.
void AppContext::invoke(const std::string& command, std::string_view body, Resolver::Sink sink) {
  Resolver resolver(command, std::move(sink), &channels);
  if (draining_) {
    resolver.reject(fmt::format("Command {} refused: the application is shutting down", base::echo_plain(command)));
    return;
  }
  ParsedArguments args;
  try {
    args = parse_arguments(body);
  } catch (const ArgumentBodyError& e) {
    resolver.reject(std::string(ArgumentError(e.key, command, e.what()).what()));
    return;
  } catch (const DecodeError& e) {
    resolver.reject(fmt::format("invalid JSON arguments for command `{}`: {}", base::echo_plain(command), e.what()));
    return;
  }
  // Shared so a pooled task or a handler can keep the call alive after `invoke` returns.
  auto call = std::make_shared<Invoke>(command, std::move(args), resolver, handle());

  if (is_framework_command(command)) {
    if (std::find(kGrantedFrameworkCommands.begin(), kGrantedFrameworkCommands.end(), command) ==
        kGrantedFrameworkCommands.end()) {
      resolver.reject(fmt::format("Command {} not allowed by ACL", base::echo_plain(command)));
      return;
    }
    // A rejected submit is reported as shutdown, so the call is still answered exactly once.
    if (!commands.submit([this, call] { run_framework_command(*call); }))
      resolver.reject(fmt::format("Command {} refused: the application is shutting down", base::echo_plain(command)));
    return;
  }

  CommandHandler handler;
  {
    std::lock_guard<std::mutex> held(mutex_);
    handler = command_handler_;
  }
  bool taken = false;
  if (handler) {
    try {
      taken = handler(*call);
    } catch (const std::exception& e) {
      resolver.reject(fmt::format("command {} panicked: {}", base::echo_plain(command), e.what()));
      return;
    }
  }
  // Also reached when no handler is set.
  if (!taken) resolver.reject(fmt::format("Command {} not found", base::echo_plain(command)));
}

// The window is copied once, so a concurrent `set_window` or `drain` cannot pull it away
// mid-command. Exceptions from the window or from argument decoding become the rejection text.
void AppContext::run_framework_command(Invoke& call) {
  auto window = this->window();
  const auto& name = call.command();
  if (!window) {
    call.resolver().reject(fmt::format("Command {} needs the window, and no window is open", name));
    return;
  }
  try {
    if (name == "plugin:window|start_dragging") {
      window->start_dragging();
      call.resolver().resolve(nullptr);
    } else if (name == "plugin:window|minimize") {
      window->minimize();
      call.resolver().resolve(nullptr);
    } else if (name == "plugin:window|toggle_maximize") {
      window->toggle_maximize();
      call.resolver().resolve(nullptr);
    } else if (name == "plugin:window|is_maximized") {
      call.resolver().resolve(window->is_maximized());
    } else if (name == "plugin:window|close") {
      // Answered before closing, so the reply is sent while the window still exists.
      call.resolver().resolve(nullptr);
      window->close();
    } else if (name == "plugin:dialog|open") {
      // When the options argument gives no value, the dialog gets an empty object.
      auto options = call.arg<std::optional<Json>>("options").value_or(Json::object());
      call.resolver().resolve(window->open_dialog(options));
    } else if (name == "plugin:dialog|save") {
      auto options = call.arg<std::optional<Json>>("options").value_or(Json::object());
      call.resolver().resolve(window->save_dialog(options));
    }
  } catch (const std::exception& e) {
    call.resolver().reject(std::string(e.what()));
  }
}

// The handler is copied under the lock. A missing handler answers 404, and shutting down or a
// refused submit answers 503. The pooled task owns a copy of the responder, whose destructor sends
// a 500 if the handler never responds.
void AppContext::request_frame(FrameRequest request, FrameResponder::Sink sink) {
  FrameResponder responder(std::move(sink));
  FrameHandler handler;
  {
    std::lock_guard<std::mutex> held(mutex_);
    handler = frame_handler_;
  }
  auto not_served = [&](int status, std::string text) {
    FrameResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain");
    response.body.assign(text.begin(), text.end());
    responder.respond(std::move(response));
  };
  if (!handler) return not_served(404, "the frame scheme is not served");
  if (draining_) return not_served(503, "the application is shutting down");
  bool queued = frames.submit(
      [handler, request = std::move(request), responder]() mutable { handler(std::move(request), responder); });
  if (!queued) not_served(503, "the application is shutting down");
}

// `draining_` is set first so new calls and frames are refused. Channels are shut down before the
// pools are joined, so a pooled answer stuck in `flush_and_close` sees `stopping()` and stops
// waiting. Handlers and the window are released last.
void AppContext::drain() {
  draining_ = true;
  channels.shutdown();
  tasks.shutdown();
  commands.shutdown();
  frames.shutdown();
  std::lock_guard<std::mutex> held(mutex_);
  command_handler_ = nullptr;
  frame_handler_ = nullptr;
  window_ = nullptr;
}

}  // namespace orx::host
