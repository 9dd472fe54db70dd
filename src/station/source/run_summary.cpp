// The run-history scan; see run_summary.h.
#include "station/source/run_summary.h"

namespace orx::station::source {

Result<StationRunSummary, StationReason> scan_station_runs(const StationRunScanner& scanner,
                                                           const std::optional<std::filesystem::path>& config_path) {
  // An empty scanner means this build keeps no run history. The refusal carries the code
  // station_runs_unavailable, and config_path is never read.
  if (!scanner)
    return fail(StationReason{"this build keeps no calibration run history: no run folder was scanned",
                              "station_runs_unavailable"});
  return scanner(config_path);
}

}  // namespace orx::station::source
