// One call from the front end as the command bridge hands it to a command: its name, its arguments
// (read by key as typed values), managed states by type, progress channels, and a resolver that answers
// exactly once from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "host/channel.h"
#include "host/json_args.h"

namespace orx::host {

class AppContext;

// What a call answers: JSON, raw bytes, or a failure value (a JSON object, or a plain string).
struct Outcome {
  enum class Kind { Json, Bytes, Failure };
  Kind kind = Kind::Json;
  host::Json value;
  std::vector<std::uint8_t> bytes;

  // A record written in its declared member order: the text goes out as written, while `value` (sorted
  // keys) serves in-process callers that read members.
  std::string ordered_text;

  static Outcome json(host::Json value) { return {Kind::Json, std::move(value), {}, {}}; }
  // Text that is not valid UTF-8 has its bad bytes replaced (U+FFFD), as every HTTP reply does, so
  // one bad text can never make a command fail.
  static Outcome ordered(const nlohmann::ordered_json& value) {
    Outcome out{Kind::Json, nullptr, {}, {}};
    out.ordered_text = value.dump(-1, ' ', false, host::Json::error_handler_t::replace);
    out.value = host::Json::parse(out.ordered_text);
    return out;
  }
  static Outcome raw(std::vector<std::uint8_t> bytes) { return {Kind::Bytes, nullptr, std::move(bytes), {}}; }
  static Outcome failure(host::Json value) { return {Kind::Failure, std::move(value), {}, {}}; }
  bool ok() const { return kind != Kind::Failure; }
};

// The bridge's own refusal of a call before the command runs; what() is the plain text the caller gets.
class CallRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that cannot be taken: "invalid args `{key}` for command `{command}`: {reason}".
class ArgumentError : public CallRefused {
 public:
  ArgumentError(std::string_view key, std::string_view command, std::string_view reason)
      : CallRefused(fmt::format("invalid args `{}` for command `{}`: {}", base::echo_plain(key),
                                base::echo_plain(command), reason)) {}
};

// Answers a call once. Copies share the answer; when the last copy goes unanswered the call fails with
// a text saying so, so the front end never waits forever.
class Resolver {
 public:
  using Sink = std::function<void(Outcome)>;
  Resolver() = default;
  Resolver(std::string command, Sink sink, ChannelHub* hub);

  // False when the call was already answered. Channels taken by the call are flushed first.
  bool answer(Outcome outcome) const;
  bool resolve(host::Json value) const { return answer(Outcome::json(std::move(value))); }
  bool resolve_bytes(std::vector<std::uint8_t> bytes) const { return answer(Outcome::raw(std::move(bytes))); }
  bool reject(host::Json value) const { return answer(Outcome::failure(std::move(value))); }
  bool answered() const;

  void attach_channel(const Channel& channel) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Invoke {
 public:
  Invoke(std::string command, ParsedArguments args, Resolver resolver, std::shared_ptr<AppContext> app)
      : command_(std::move(command)),
        args_(std::make_shared<const ParsedArguments>(std::move(args))),
        resolver_(std::move(resolver)),
        app_(std::move(app)) {}

  const std::string& command() const { return command_; }
  const Resolver& resolver() const { return resolver_; }
  AppContext& app() const { return *app_; }
  const std::shared_ptr<AppContext>& app_handle() const { return app_; }
  const ParsedArguments& arguments() const { return *args_; }

  // The value under `key` read as T; throws ArgumentError. An absent or null key is nullopt for an
  // optional T and "command {} missing required key {}" otherwise.
  template <class T>
  T arg(std::string_view key) const {
    const ParsedArguments& args = *args_;
    if (args.not_an_object) throw ArgumentError(key, command_, *args.not_an_object);
    if (auto dup = args.duplicates.find(key); dup != args.duplicates.end())
      throw ArgumentError(key, command_, dup->second);
    auto it = args.object.find(key);
    if (it == args.object.end() || (it->is_null() && is_optional<T>::value)) {
      if constexpr (is_optional<T>::value) {
        return std::nullopt;
      } else {
        throw ArgumentError(key, command_, fmt::format("command {} missing required key {}", command_, key));
      }
    }
    try {
      return decode<T>(*it);
    } catch (const DecodeError& e) {
      throw ArgumentError(key, command_, e.what());
    }
  }

  // The managed state of type T, named by `key` in the command's parameters; throws CallRefused when
  // no such state is managed.
  template <class T>
  std::shared_ptr<T> state(std::string_view key) const;

  // The progress channel named under `key` ("__channel__<id>"); its messages are delivered before the
  // call's answer.
  Channel channel(std::string_view key) const;

 private:
  std::string command_;
  // Shared, never copied: a call is copied onto its worker, and a deep copy of arguments is both
  // wasted work and a recursion as deep as the caller's nesting.
  std::shared_ptr<const ParsedArguments> args_;
  Resolver resolver_;
  std::shared_ptr<AppContext> app_;
};

}  // namespace orx::host