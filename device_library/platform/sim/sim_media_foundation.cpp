// The capture half of the platform layer on the simulated camera: the capture sources of every
// attached camera with their links and names, and source readers whose native media types come
// from the camera's description and whose samples come from the frame producer seam.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/media_foundation.h"
#include "platform/sim/sim_hooks.h"
#include "platform/sim/sim_registry.h"

namespace orx::platform {
namespace {

namespace fs = std::filesystem;

// Marker files in ORX_SIM_DIR that make the system's device enumeration itself fail, so callers'
// failure paths can be exercised: one with a message, one with an error of no known kind.
constexpr const char* kEnumerationFailsMarker = ".enumeration-fails";
constexpr const char* kEnumerationCrashesMarker = ".enumeration-crashes";

bool marker_present(const char* name) {
  const char* dir = std::getenv("ORX_SIM_DIR");
  if (dir == nullptr || *dir == '\0') return false;
  std::error_code error;
  return fs::exists(fs::path(dir) / name, error);
}

class SimSourceReader final : public SourceReader {
 public:
  SimSourceReader(std::shared_ptr<sim::SimCamera> camera, const sim::SimCaptureInterface& capture)
      : camera_(std::move(camera)), capture_(capture) {}

  std::optional<NativeMediaType> native_media_type(uint32_t index) override {
    if (index >= capture_.media_types.size()) return std::nullopt;
    return capture_.media_types[index];
  }

  bool set_current_media_type(const NativeMediaType& type) override {
    for (const NativeMediaType& offered : capture_.media_types) {
      if (offered == type) {
        current_ = type;
        producer_ = sim::make_sample_producer(camera_, capture_, type);
        return true;
      }
    }
    return false;
  }

  ReadResult read_sample(uint32_t timeout_ms) override {
    if (!current_ || !camera_->attached()) {
      return {ReadOutcome::Failed, {}};
    }
    if (producer_) {
      return producer_->read_sample(timeout_ms);
    }
    // No frames yet: wait out the time-out, but notice an unplug promptly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!camera_->attached()) return {ReadOutcome::Failed, {}};
      const auto left = deadline - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
    }
    return {ReadOutcome::TimedOut, {}};
  }

 private:
  std::shared_ptr<sim::SimCamera> camera_;
  sim::SimCaptureInterface capture_;  // a copy: the camera's description may be replaced on disk
  std::optional<NativeMediaType> current_;
  std::unique_ptr<sim::SampleProducer> producer_;
};

}  // namespace

void start_capture_platform() {
  // Nothing to start on this platform; the call stays so the call sites keep their order.
}

std::vector<CaptureSourceInfo> enumerate_capture_sources() {
  if (marker_present(kEnumerationCrashesMarker)) {
    throw 42;  // an error that carries no message, as some system failures do
  }
  if (marker_present(kEnumerationFailsMarker)) {
    throw PlatformError("Media Foundation device enumeration failed");
  }
  // The system does not list cameras in serial order: interfaces are listed round by round,
  // cameras in descending file order within a round.
  const std::vector<std::shared_ptr<sim::SimCamera>> cameras = sim::attached_cameras();
  std::vector<CaptureSourceInfo> sources;
  size_t rounds = 0;
  for (const auto& camera : cameras) rounds = std::max(rounds, camera->config().interfaces.size());
  for (size_t round = 0; round < rounds; ++round) {
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
      const auto& interfaces = (*it)->config().interfaces;
      if (round < interfaces.size()) {
        sources.push_back({interfaces[round].symbolic_link, interfaces[round].friendly_name});
      }
    }
  }
  return sources;
}

std::unique_ptr<SourceReader> open_source_reader(const std::string& symbolic_link) {
  // Readers are opened right after a listing, so the cameras of that scan are tried first (one
  // stat each) before the directory is read again.
  for (const bool rescan : {false, true}) {
    const auto cameras = rescan ? sim::attached_cameras() : sim::last_scanned_cameras();
    for (const std::shared_ptr<sim::SimCamera>& camera : cameras) {
      for (const sim::SimCaptureInterface& capture : camera->config().interfaces) {
        if (capture.symbolic_link != symbolic_link) continue;
        if (!camera->attached()) break;
        if (!capture.activatable) return nullptr;
        return std::make_unique<SimSourceReader>(camera, capture);
      }
    }
  }
  return nullptr;
}

}  // namespace orx::platform
