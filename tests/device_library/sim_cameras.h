// A simulated camera's device handle opened by serial through the flat interface (the cameras themselves
// come from the shared fixtures).
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "orx.h"
#include "support/fixtures/simulated_cameras.h"
#include "device_library/test_files.h"

namespace orx::test {

struct DeviceDeleter {
  void operator()(orx_device* d) const { orx_device_release(d); }
};
using DevicePtr = std::unique_ptr<orx_device, DeviceDeleter>;

inline DevicePtr open_device(const std::string& serial) {
  orx_context* context = nullptr;
  if (orx_context_create(&context) != ORX_STATUS_OK) return nullptr;
  orx_device* device = nullptr;
  orx_context_open_device_by_serial(context, serial.c_str(), &device);
  orx_context_destroy(context);
  return DevicePtr(device);
}

}  // namespace orx::test