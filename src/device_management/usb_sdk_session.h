// The private device-library context of one USB command, over the application's binding: opened and
// refreshed with the commands' own failure wording, and closed on every path.
#pragma once

#include <memory>
#include <string>

#include "core/sdk_binding.h"

namespace orx::device_management {

class PrivateContext {
 public:
  // Opens a context and enumerates the cameras anew. None: `error` is "failed to open the SDK: {}" or
  // "failed to refresh USB devices: {}".
  static std::unique_ptr<PrivateContext> open(std::string& error);
  ~PrivateContext() { core::close_sdk_context(context_); }
  PrivateContext(const PrivateContext&) = delete;
  PrivateContext& operator=(const PrivateContext&) = delete;

  // The camera whose serial equals `serial` byte for byte; none with "no device with serial number {} found: {}".
  core::DeviceHandle open_device(const std::string& serial, std::string& error);

 private:
  explicit PrivateContext(core::SdkContext context) : context_(context) {}
  core::SdkContext context_;
};

}  // namespace orx::device_management