// The text of a caught exception, for the places that must turn any exception into an error value
// (a thread's or a task's edge, which no exception may cross).
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace orx::base {

// what() of a std::exception; `fallback` for anything else thrown.
inline std::string exception_text(std::exception_ptr thrown, std::string_view fallback = "unknown panic") {
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace orx::base
