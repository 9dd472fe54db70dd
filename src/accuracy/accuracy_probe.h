// The accuracy probe over a live session: the request, the sampling loop that drains the sampler
// subscribed to the session, the result file, and the progress the front end polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accuracy/accuracy_sampler.h"
#include "accuracy/accuracy_stats.h"
#include "accuracy/station_info.h"
#include "base/result.h"
#include "live_session/live_session.h"

namespace orx::accuracy {

struct AccuracyProbeRequest {
  std::string session_id;
  uint32_t left = 0, top = 0, width = 0, height = 0;
  std::optional<double> current_distance_mm;
  std::optional<double> baseline_mm;
  std::optional<uint32_t> frames;
  std::optional<uint32_t> warmup_frames;
};

struct ProbeFailure {
  std::string message;
  std::string code = "ACCURACY_PROBE_FAILED";
};

struct ProbeOptions {
  std::optional<std::filesystem::path> station_config_path;
  StationBaselineLookup station_baseline;              // none: no station baseline
  std::optional<std::filesystem::path> result_folder;  // none: out/accuracy where the program stands
};

uint32_t probe_frame_count(std::optional<uint32_t> requested);   // 120 absent, else 10..600
uint32_t probe_warmup_count(std::optional<uint32_t> requested);  // 10 absent, else at most 60
double probe_time_limit_s(uint32_t frames, uint32_t warmup);     // 5 s + 0.35 s per frame

// "accuracy" beside a station output root (out/accuracy for a root without a parent), never relative.
std::filesystem::path accuracy_result_folder(const std::filesystem::path& station_output_root);

// The whole probe, posted on `board` while it samples; the result record (with `savedTo` when its
// file was written) or the failure.
base::Result<nlohmann::json, ProbeFailure> accuracy_probe_main(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                                               const AccuracyProbeRequest& request,
                                                               const ProbeOptions& options);

// {"ok": true, "result": {framesRequested, framesUsed, running}} or {"ok": false, "error": text}.
nlohmann::json accuracy_probe_progress(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                       std::string_view session_id);

}  // namespace orx::accuracy