// Fixtures of the device-command tests: a NativeState over a real library context on the simulated
// cameras (with the device-changed callback counting into the epoch); the scratch folder, the simulated
// cameras and the wait come from the shared fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/native_state.h"
#include "core/sdk_apartment.h"
#include "support/fixtures/scratch_dir.h"
#include "support/fixtures/simulated_cameras.h"
#include "support/fixtures/wait_until.h"

namespace orx::test {

// A NativeState as start-up builds it, over the cameras attached now.
inline std::shared_ptr<core::NativeState> make_native_state() {
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto report = core::sdk_apartment_start(epoch);
  core::SdkState sdk{std::move(report.context), std::move(report.init_error), std::move(report.monitor_warning)};
  return std::make_shared<core::NativeState>(std::move(sdk), epoch);
}

// A NativeState whose library failed to start.
inline std::shared_ptr<core::NativeState> make_failed_state(std::string init_error) {
  core::SdkState sdk;
  sdk.init_error = std::move(init_error);
  return std::make_shared<core::NativeState>(std::move(sdk));
}

// Poisons a base::Guarded member the way a failing holder does.
template <class G>
void poison(G& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {}
}

}  // namespace orx::test