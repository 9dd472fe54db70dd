// The managed station slot: the current station source with its kind and the reason why the hardware
// source is not in use (one reader-writer lock), and the serial port the operator chose (a second one).
// Readers copy what they need and call the source outside the lock. The services every source opened
// here gets are fixed when the runtime is built.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "station/source/station_source.h"

namespace orx::station::source {

struct StationServices;

struct StationReason {
  std::string message;
  std::string code;
};

struct StationStatus {
  StationCapability capability;
  std::optional<StationReason> reason;
  std::string kind;  // "station" or "stub"
};

class StationRuntime {
 public:
  // Without services: ones that have no run loop, no run history and no board transport.
  StationRuntime(std::shared_ptr<StationSource> source, std::string kind, std::optional<StationReason> reason,
                 std::shared_ptr<const StationServices> services = nullptr);

  // The current source, its kind and reason, copied under the read lock.
  struct Slot {
    std::shared_ptr<StationSource> source;
    std::string kind;
    std::optional<StationReason> reason;
  };
  Slot read_slot() const;
  std::shared_ptr<StationSource> current_source() const { return read_slot().source; }
  const std::shared_ptr<const StationServices>& services() const { return services_; }

  // Held by a configuration switch from start to end, so that two switches never work on the same
  // previous source or race for the serial port; the slot lock stays free for readers meanwhile.
  std::unique_lock<std::mutex> lock_switch() { return std::unique_lock<std::mutex>(switch_mutex_); }

 private:
  friend void install_station_source(StationRuntime&, std::shared_ptr<StationSource>, std::string,
                                     std::optional<StationReason>);
  friend std::optional<std::filesystem::path> current_station_config_path(StationRuntime&);
  friend std::optional<std::string> read_selected_serial_port(StationRuntime&);
  friend bool store_selected_serial_port(StationRuntime&, std::string);

  const std::shared_ptr<const StationServices> services_;
  std::mutex switch_mutex_;
  mutable std::shared_mutex station_mutex_;
  Slot slot_;
  mutable std::shared_mutex port_mutex_;
  std::optional<std::string> port_;
  bool port_poisoned_ = false;
};

StationStatus read_station_status(StationRuntime& runtime);
// Puts in a new source; the previous one is let go outside the lock.
void install_station_source(StationRuntime& runtime, std::shared_ptr<StationSource> source, std::string kind,
                            std::optional<StationReason> reason);
std::optional<std::filesystem::path> current_station_config_path(StationRuntime& runtime);
// None when no port was chosen, or when the port lock is poisoned.
std::optional<std::string> read_selected_serial_port(StationRuntime& runtime);
// Replaces the chosen port; false (nothing stored) when the port lock is poisoned.
bool store_selected_serial_port(StationRuntime& runtime, std::string port);

}  // namespace orx::station::source