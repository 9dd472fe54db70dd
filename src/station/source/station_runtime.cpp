// The station slot; see station_runtime.h.
#include "station/source/station_runtime.h"

#include <mutex>

#include "station/source/station_services.h"

namespace orx::station::source {

// A null `services` is replaced by a default-built StationServices, so services() never hands out
// null for a runtime built here.
StationRuntime::StationRuntime(std::shared_ptr<StationSource> source, std::string kind,
                               std::optional<StationReason> reason, std::shared_ptr<const StationServices> services)
    : services_(services ? std::move(services) : std::make_shared<const StationServices>()),
      slot_{std::move(source), std::move(kind), std::move(reason)} {}

// The copy holds its own reference to the source, so the caller can keep using it after
// install_station_source swaps the slot.
StationRuntime::Slot StationRuntime::read_slot() const {
  std::shared_lock held(station_mutex_);
  return slot_;
}

StationStatus read_station_status(StationRuntime& runtime) {
  auto slot = runtime.read_slot();
  StationStatus status;
  status.kind = slot.kind;
  status.reason = slot.reason;
  // Outside the lock: a slow source never holds up a configuration switch.
  if (slot.source) status.capability = slot.source->capability();
  return status;
}

void install_station_source(StationRuntime& runtime, std::shared_ptr<StationSource> source, std::string kind,
                            std::optional<StationReason> reason) {
  // Keeps the old source until after the lock is released, so that if this is its last reference,
  // its destructor runs without blocking readers of the slot.
  std::shared_ptr<StationSource> previous;
  {
    std::unique_lock held(runtime.station_mutex_);
    previous = std::exchange(runtime.slot_.source, std::move(source));
    runtime.slot_.kind = std::move(kind);
    runtime.slot_.reason = std::move(reason);
  }
  previous.reset();
}

std::optional<std::filesystem::path> current_station_config_path(StationRuntime& runtime) {
  // The shared lock is held across the call, so the source cannot be swapped between the null
  // check and config_path().
  std::shared_lock held(runtime.station_mutex_);
  return runtime.slot_.source ? runtime.slot_.source->config_path() : std::nullopt;
}

std::optional<std::string> read_selected_serial_port(StationRuntime& runtime) {
  std::shared_lock held(runtime.port_mutex_);
  if (runtime.port_poisoned_) return std::nullopt;
  return runtime.port_;
}

bool store_selected_serial_port(StationRuntime& runtime, std::string port) {
  std::unique_lock held(runtime.port_mutex_);
  if (runtime.port_poisoned_) return false;
  // If the assignment throws, the flag is set before rethrowing; from then on reads answer none
  // and stores answer false, and nothing here clears the flag.
  try {
    runtime.port_ = std::move(port);
  } catch (...) {
    runtime.port_poisoned_ = true;
    throw;
  }
  return true;
}

}  // namespace orx::station::source
