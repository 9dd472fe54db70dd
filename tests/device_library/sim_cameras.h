// Simulated cameras for tests: a private ORX_SIM_DIR with one TOML file per camera, and a device handle
// opened by serial through the flat interface.
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "orx.h"
#include "device_library/test_files.h"

namespace orx::test {

class SimCameras {
 public:
  SimCameras() { ::setenv("ORX_SIM_DIR", dir_.path().c_str(), 1); }
  ~SimCameras() { ::unsetenv("ORX_SIM_DIR"); }

  void attach(const std::string& serial, const std::string& toml = "") const {
    std::ofstream(dir_.path() / (serial + ".toml")) << toml;
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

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