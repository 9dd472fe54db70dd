// CommandResult<T>: the value of a device command or the CommandError it answers instead; the
// command module turns either into the bridge's answer.
#pragma once

#include <utility>
#include <variant>

#include "core/command_error.hpp"

namespace orx::devcmd {

template <class T>
class CommandResult {
public:
  CommandResult(T value) : value_(std::move(value)) {}                   // NOLINT: implicit success
  CommandResult(app::CommandError error) : value_(std::move(error)) {}   // NOLINT: implicit failure
  bool ok() const { return std::holds_alternative<T>(value_); }
  T& value() { return std::get<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  const app::CommandError& error() const { return std::get<app::CommandError>(value_); }

private:
  std::variant<T, app::CommandError> value_;
};

struct Done {};

}  // namespace orx::devcmd
