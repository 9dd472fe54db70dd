// SdkResult<T>: a value or the English error text of a device-library call; the texts reach callers
// unchanged and each caller picks its own error code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orx::app {

template <class T>
class SdkResult {
public:
  SdkResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like a success
  static SdkResult failure(std::string text) {
    SdkResult r;
    r.error_ = std::move(text);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  T& operator*() { return *value_; }
  const std::string& error() const { return error_; }

private:
  SdkResult() = default;
  std::optional<T> value_;
  std::string error_;
};

struct Unit {};

}  // namespace orx::app
