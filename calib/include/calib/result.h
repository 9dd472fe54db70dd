// The value-or-error carrier of the calibration component: every operation that can fail answers a
// Result holding either its value or the CalibError that explains why (g++ 12 has no std::expected).
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "calib/error.h"

namespace orx::calib {

template <class E, class V>
struct IsAlternative;
template <class E, class... Ts>
struct IsAlternative<E, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<E, Ts> || ...)> {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CalibError error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Any error variant converts directly, so `return SolveFailed{...};` reads naturally.
  template <class E, std::enable_if_t<IsAlternative<E, CalibError::Variant>::value, int> = 0>
  Result(E error) : v_(std::in_place_index<1>, CalibError(std::move(error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const CalibError& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, CalibError> v_;
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace orx::calib
