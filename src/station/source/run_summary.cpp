// The run-history seam; see run_summary.h.
#include "station/source/run_summary.h"

#include <mutex>

namespace orx::station::source {
namespace {

std::mutex scanner_mutex;
StationRunScanner& scanner() {
  static StationRunScanner installed;
  return installed;
}

}  // namespace

void set_station_run_scanner(StationRunScanner s) {
  std::lock_guard held(scanner_mutex);
  scanner() = std::move(s);
}

Result<StationRunSummary, StationReason> scan_station_runs(const std::optional<std::filesystem::path>& config_path) {
  StationRunScanner s;
  {
    std::lock_guard held(scanner_mutex);
    s = scanner();
  }
  if (!s)
    return fail(StationReason{"this build keeps no calibration run history: no run folder was scanned",
                              "station_runs_unavailable"});
  return s(config_path);
}

}  // namespace orx::station::source