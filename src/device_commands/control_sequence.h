// The sequence every runtime-control command runs on the shared context: lock the device-library
// state, check the context, open the camera by serial, run the operation, release the camera and
// unlock, and the CONTROL_* error records these commands answer.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "device_commands/command_result.h"
#include "core/native_state.h"

namespace orx::device_commands {

// Subsystem "control", not retryable, no action key, empty context.
core::CommandError control_error(std::string_view code, std::string_view message_key, std::string raw);

// Runs `operation` on the opened camera with the device-library lock held throughout.
template <class T>
CommandResult<T> with_control_device(core::NativeState& state, std::string_view serial,
                                     const std::function<CommandResult<T>(orx_device*)>& operation) {
  auto held = state.sdk.lock_unless_poisoned();
  if (!held)
    return control_error("CONTROL_STATE_FAILED", "errors.controlApplyFailed", std::string(core::kPoisonedLockText));
  core::SdkState& sdk = **held;
  if (!sdk.context) {
    return control_error("CONTROL_UNAVAILABLE", "errors.controlUnavailable",
                         sdk.init_error.value_or("camera SDK is unavailable"));
  }
  auto opened = core::open_device_by_serial(sdk.context->handle, serial);
  if (!opened) return control_error("CONTROL_UNAVAILABLE", "errors.controlUnavailable", opened.error());
  // Declared after the lock guard, so the camera is released before the lock is given up.
  core::DeviceHandle device(*opened);
  return operation(device.get());
}

}  // namespace orx::device_commands