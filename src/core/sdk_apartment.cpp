// The "sdk-apartment" thread; see sdk_apartment.h. COM apartments do not exist here; the thread keeps
// its place so the library is first touched on a thread of its own that lives as long as the process.
#include "core/sdk_apartment.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/thread_name.h"

namespace orx::core {

extern "C" void bump_device_change_epoch(const orx_device_info*, std::size_t, const orx_device_info*, std::size_t,
                                         void* user) {
  if (!user) return;
  static_cast<std::atomic<std::uint64_t>*>(user)->fetch_add(1, std::memory_order_seq_cst);
}

SdkResult<Unit> set_capture_transport_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    return SdkResult<Unit>::failure("capture transport contains a NUL byte");
  std::string text(name);
  return sdk_status_to_result(orx_set_capture_transport(text.c_str()));
}

SdkApartmentReport sdk_apartment_start(const DeviceChangeEpoch& epoch) {
  SdkApartmentReport report;
  if (auto r = set_capture_transport_name("uvc"); !r) {
    report.init_error = r.error();
    return report;
  }
  auto context = open_sdk_context();
  if (!context) {
    report.init_error = context.error();
    return report;
  }
  auto status = orx_context_set_device_changed_callback(context->handle, 250, &bump_device_change_epoch, epoch.get());
  if (auto r = sdk_status_to_result(status); r) {
    context->epoch = epoch;  // keeps the counter alive for the callback
  } else {
    report.monitor_warning = fmt::format("SDK device-change monitor is unavailable: {}", r.error());
  }
  report.context = std::move(context.value());
  return report;
}

void sdk_apartment_main(std::promise<SdkApartmentReport> report, DeviceChangeEpoch epoch) {
  base::set_current_thread_name("sdk-apartment");
  report.set_value(sdk_apartment_start(epoch));
  epoch.reset();
  // Park for the life of the process; spurious wake-ups wait again.
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock<std::mutex> held(mutex);
  for (;;) never.wait(held);
}

SdkApartmentReport start_sdk_apartment_with(
    const DeviceChangeEpoch& epoch, std::function<void(std::promise<SdkApartmentReport>, DeviceChangeEpoch)> body) {
  std::promise<SdkApartmentReport> promise;
  auto future = promise.get_future();
  try {
    std::thread thread(
        [body = std::move(body)](std::promise<SdkApartmentReport> p, DeviceChangeEpoch e) mutable {
          try {
            body(std::move(p), std::move(e));
          } catch (...) {
            // A body that fails ends the thread; the broken promise reports it to the waiter.
          }
        },
        std::move(promise), epoch);
    thread.detach();
  } catch (const std::system_error& e) {
    SdkApartmentReport report;
    report.init_error =
        fmt::format("failed to spawn the SDK apartment thread: {} (os error {})", e.code().message(), e.code().value());
    return report;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    SdkApartmentReport report;
    report.init_error = "SDK apartment thread exited before reporting";
    return report;
  }
}

SdkApartmentReport start_sdk_apartment(const DeviceChangeEpoch& epoch) {
  return start_sdk_apartment_with(epoch, [](std::promise<SdkApartmentReport> p, DeviceChangeEpoch e) {
    sdk_apartment_main(std::move(p), std::move(e));
  });
}

}  // namespace orx::core