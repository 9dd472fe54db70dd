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

#include "core/native_state.hpp"
#include "core/sdk_apartment.hpp"
#include "scratch_dir.h"
#include "simulated_cameras.h"
#include "wait_until.h"

namespace orx::test {

// A NativeState as start-up builds it, over the cameras attached now.
inline std::shared_ptr<app::NativeState> make_native_state() {
  auto epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto report = app::sdk_apartment_start(epoch);
  app::SdkState sdk{std::move(report.context), std::move(report.init_error), std::move(report.monitor_warning)};
  return std::make_shared<app::NativeState>(std::move(sdk), epoch);
}

// A NativeState whose library failed to start.
inline std::shared_ptr<app::NativeState> make_failed_state(std::string init_error) {
  app::SdkState sdk;
  sdk.init_error = std::move(init_error);
  return std::make_shared<app::NativeState>(std::move(sdk));
}

// Poisons a base::Guarded member the way a failing holder does.
template <class G>
void poison(G& guarded) {
  try {
    auto held = guarded.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace orx::test
