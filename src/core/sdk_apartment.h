// The "sdk-apartment" thread: selects the capture transport, creates the library context, registers
// the device-changed callback that counts changes in the device-change epoch, reports once, then parks
// for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "core/sdk_binding.h"

namespace orx::core {

struct SdkApartmentReport {
  std::optional<SdkContext> context;
  std::optional<std::string> init_error;
  std::optional<std::string> monitor_warning;
};

// The device-changed callback: adds one to the counter behind `user` (null changes nothing).
extern "C" void bump_device_change_epoch(const orx_device_info* removed, std::size_t removed_count,
                                         const orx_device_info* added, std::size_t added_count, void* user);

// Copies the name into a NUL-terminated text and selects it as the capture transport.
SdkResult<Unit> set_capture_transport_name(std::string_view name);

// Steps 1 to 3 of the thread's body, without the report and the park (shared with tests).
SdkApartmentReport sdk_apartment_start(const DeviceChangeEpoch& epoch);

// The thread body: start, report once through `report`, park forever.
[[noreturn]] void sdk_apartment_main(std::promise<SdkApartmentReport> report, DeviceChangeEpoch epoch);

// Starts "sdk-apartment" and waits for its report. A thread that cannot start, or that ends without
// reporting, yields a report with the matching init_error. The thread is never joined.
SdkApartmentReport start_sdk_apartment(const DeviceChangeEpoch& epoch);

// As above with another body (tests: a body that ends without reporting).
SdkApartmentReport start_sdk_apartment_with(
    const DeviceChangeEpoch& epoch, std::function<void(std::promise<SdkApartmentReport>, DeviceChangeEpoch)> body);

}  // namespace orx::core