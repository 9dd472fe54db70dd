// The board's vocabulary shared by its runners, address rules and discovery and by the deployment built on
// them: the kind of host this runs on, the refusal a board step answers with, and the board as it was found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/result.h"

namespace orx::board {

// The kind of system this program runs on; board discovery and host link set-up only run on Linux.
enum class HostKind : std::uint8_t { linux_host = 0, windows = 1, other = 2 };

struct DeployError {
  enum class Kind { untouched, after_swap };
  Kind kind = Kind::untouched;
  std::string message;
  std::string detail;
  std::string code;        // untouched only
  std::string backup_dir;  // after_swap only
  // A step was cut short and may still take effect on the board: the board's outcome is open.
  bool open = false;

  static DeployError untouched(std::string code, std::string message, std::string detail = {}) {
    return {Kind::untouched, std::move(message), std::move(detail), std::move(code), {}, false};
  }
  static DeployError after_swap(std::string message, std::string detail, std::string backup_dir) {
    return {Kind::after_swap, std::move(message), std::move(detail), {}, std::move(backup_dir), false};
  }
  bool touched() const { return kind == Kind::after_swap; }
  DeployError opened() && {
    open = true;
    return std::move(*this);
  }
  // The code the station records: an after-swap failure has none of its own.
  std::string station_code() const { return touched() ? "deploy_failed_after_swap" : code; }
  // The message, and the detail on a line of its own when there is one.
  std::string text() const { return detail.empty() ? message : message + "\n" + detail; }
};

// Either a value or a DeployError.
template <class T>
using Result = base::Result<T, DeployError>;
using base::Done;
using Status = Result<Done>;

// The board's address as the deployment uses it, and how it was found.
struct BoardTarget {
  std::string host;
  std::string interface;
  std::string host_address;
  std::string driver;
  std::string serial;
  bool explicit_host = false;
  std::uint8_t prefix_len = 0;
};

}  // namespace orx::board
