// The accuracy probe over a live session: the request, the sampling loop that drains the sampler
// subscribed to the session, the result file, and the progress the front end polls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "accuracy/accuracy_sampler.h"
#include "accuracy/accuracy_stats.h"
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

// The baseline of the last good station calibration run: its text and the run folder.
struct StationBaseline {
  std::string baseline_text;
  std::string run_folder;
};
using StationBaselineLookup =
    std::function<std::optional<StationBaseline>(const std::optional<std::filesystem::path>& station_config)>;

struct ProbeOptions {
  std::optional<std::filesystem::path> station_config_path;
  StationBaselineLookup station_baseline;              // none: no station baseline
  std::optional<std::filesystem::path> result_folder;  // none: the folder beside the station output root
};

uint32_t probe_frame_count(std::optional<uint32_t> requested);   // 120 absent, else 10..600
uint32_t probe_warmup_count(std::optional<uint32_t> requested);  // 10 absent, else at most 60
double probe_time_limit_s(uint32_t frames, uint32_t warmup);     // 5 s + 0.35 s per frame

// "accuracy" beside the station output root of the configuration (or the one found by search).
std::filesystem::path accuracy_result_folder(const std::optional<std::filesystem::path>& station_config);

// The whole probe, posted on `board` while it samples; the result record (with `savedTo` when its
// file was written) or the failure.
std::variant<nlohmann::json, ProbeFailure> accuracy_probe_main(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                                               const AccuracyProbeRequest& request,
                                                               const ProbeOptions& options);

// {"ok": true, "result": {framesRequested, framesUsed, running}} or {"ok": false, "error": text}.
nlohmann::json accuracy_probe_progress(live_session::LiveSessionSlot& slot, ProbeBoard& board,
                                       std::string_view session_id);

}  // namespace orx::accuracy