// The records a board deployment answers with: the request, the success outcome, the two forms of error
// (the board left untouched, or files possibly replaced), and the board address as it was found.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orx::station::deploy {

// The kind of system this program runs on; board discovery and host link set-up only run on Linux.
enum class HostKind : std::uint8_t { linux_host = 0, windows = 1, other = 2 };

// The station's `deploy` arguments. `camera_serial` is the serial of the camera whose calibration is being
// deployed (the station fills it in): discovery without a `board_host` only accepts the USB link that
// reports exactly this serial, so a calibration never lands on another camera's board.
struct DeployRequest {
  std::string board_host;
  std::string restore_backup;
  bool dry_run = false;
  std::string camera_serial;
};

struct DeployOutcome {
  std::string summary;
  std::string detail;
  std::string target;
  std::vector<std::string> commands;
  bool replaced = false;
  bool dry_run = false;
};

struct DeployError {
  enum class Kind { untouched, after_swap };
  Kind kind = Kind::untouched;
  std::string message;
  std::string detail;
  std::string code;        // untouched only
  std::string backup_dir;  // after_swap only

  static DeployError untouched(std::string code, std::string message, std::string detail = {}) {
    return {Kind::untouched, std::move(message), std::move(detail), std::move(code), {}};
  }
  static DeployError after_swap(std::string message, std::string detail, std::string backup_dir) {
    return {Kind::after_swap, std::move(message), std::move(detail), {}, std::move(backup_dir)};
  }
  bool touched() const { return kind == Kind::after_swap; }
  // The code the station records: an after-swap failure has none of its own.
  std::string station_code() const { return touched() ? "deploy_failed_after_swap" : code; }
  // The message, and the detail on a line of its own when there is one.
  std::string text() const { return detail.empty() ? message : message + "\n" + detail; }
};

// Either a value or a DeployError.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(DeployError error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const DeployError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DeployError> v_;
};

struct Done {};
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

}  // namespace orx::station::deploy