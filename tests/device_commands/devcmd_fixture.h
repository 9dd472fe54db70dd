// Fixtures of the device-command tests: a private ORX_SIM_DIR with one TOML file per camera, a
// NativeState over a real library context on it (with the device-changed callback counting into the
// epoch), and a scratch folder.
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

namespace orx::test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "orx-devcmd-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cameras plugged and unplugged by writing and removing their description files.
class SimCameras {
 public:
  SimCameras() { ::setenv("ORX_SIM_DIR", dir_.path().c_str(), 1); }
  ~SimCameras() { ::unsetenv("ORX_SIM_DIR"); }
  void attach(const std::string& serial, const std::string& toml = "") const { dir_.write(serial + ".toml", toml); }
  void detach(const std::string& serial) const { std::filesystem::remove(dir_.path() / (serial + ".toml")); }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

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

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace orx::test