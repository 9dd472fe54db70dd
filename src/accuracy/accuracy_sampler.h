// The accuracy probe's subscription to a live session: ROI copies of the depth frames the session
// publishes, handed from the acquisition thread to the probe, and the board of the running probe
// whose progress the front end polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "live_session/frame_sink.h"

namespace orx::accuracy {

// One depth frame's ROI: width x height little-endian depths, rows top to bottom.
struct RoiSample {
  std::vector<uint8_t> bytes;
  uint64_t sync_id = 0;
};

class AccuracySampler : public live_session::FrameSink {
 public:
  static constexpr std::size_t kMaxSamples = 64;

  // Depth16 frames only, and none once finished.
  void on_frame(const live_session::StreamFramePtr& frame) override;

  base::Guarded<std::optional<std::string>> first_error;
  uint32_t left = 0, top = 0, width = 0, height = 0;
  base::Guarded<std::deque<RoiSample>> samples;
  std::atomic<uint64_t> frames_seen{0};
  std::atomic<uint64_t> repeated_frames{0};
  std::atomic<bool> finished{false};
};

// ROI copy of one Depth16 frame into the sampler (repeat and geometry rules included).
void sample_accuracy_frame(AccuracySampler& sampler, const live_session::StreamFrameData& frame);

struct AccuracyProgress {
  std::atomic<uint32_t> frames_used{0};
  uint32_t frames_requested = 0;
};

// The probe that runs, if any: a newer probe finishes the older one.
struct RunningProbe {
  uint64_t session_id = 0;
  std::shared_ptr<AccuracySampler> sampler;
  std::shared_ptr<AccuracyProgress> progress;
};
struct ProbeBoard {
  base::Guarded<std::optional<RunningProbe>> running;
};

}  // namespace orx::accuracy