// Result<T, E>: the value of an operation or the error it answers instead, for every layer of the
// application (g++ 12 ships no std::expected). Ignoring one is a compiler warning.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace orx::base {

// An error on its way into a Result, for the cases where the value and error types could be confused.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// The value of an operation that has none.
struct Done {};

template <class T, class E>
class [[nodiscard]] Result {
  // An error converts implicitly only where it can never be read as a value.
  static constexpr bool kDistinct =
      !std::is_same_v<T, E> && !std::is_convertible_v<E, T> && !std::is_convertible_v<T, E>;

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit, like a success
  template <class F>
  Result(Unexpected<F> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT: implicit failure
  Result(E error)                                                              // NOLINT: implicit failure
      requires kDistinct : v_(std::in_place_index<1>, std::move(error)) {}
  static Result failure(E error) { return Result(fail(std::move(error))); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
using Status = Result<Done, E>;

}  // namespace orx::base