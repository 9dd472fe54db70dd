// Run history scan over the run folders of the station output root.
#include "station/runs/run_history.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/read_file.h"
#include "station/runs/run_folder.h"
#include "station/runs/run_manifest.h"

namespace orx::station::runs {

namespace {

// A manifest or quality report of a run of thousands of poses stays far below this; a larger file is not
// one the station wrote and is passed over like an unreadable one.
constexpr std::size_t kMaxRunRecordBytes = std::size_t(64) << 20;

// Answers nothing when read_file fails, when the text is not JSON (parsing throws no exception) or
// when the top level is not an object.
std::optional<nlohmann::json> read_json_object(const std::filesystem::path& file) {
  auto read = base::read_file(file, kMaxRunRecordBytes);
  if (!read) return std::nullopt;
  auto v = nlohmann::json::parse(*read, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

Result<RunHistorySummary, LocationFailure> scan_run_folders(const std::filesystem::path& output_root) {
  std::error_code ec;
  // Only a root that cannot be opened fails the scan; later listing errors just end the list.
  std::filesystem::directory_iterator it(output_root, ec);
  if (ec)
    return fail(
        LocationFailure{fmt::format("failed to read station run directory {}: {}", output_root.string(), ec.message()),
                        "station_config"});
  std::vector<std::filesystem::path> folders;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An error while advancing stops the listing, and the folders already gathered are still
    // scanned.
    if (ec) break;
    std::error_code type_ec;
    // An entry whose type cannot be read is left out, as is anything that is not a directory.
    if (it->is_directory(type_ec) && !type_ec) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return run_folder_name_less(a.filename().native(), b.filename().native());
  });

  // The list is sorted oldest first and walked backwards, so the first folder whose manifest says
  // succeeded is the newest one and is returned.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
    const auto manifest = read_json_object(*f / kRunManifestName);
    if (!manifest) continue;
    const auto status = manifest->find("status");
    // An unreadable manifest or any other status skips the folder instead of failing the scan.
    if (status == manifest->end() || !status->is_string() || status->get<std::string>() != kStatusSucceeded) continue;

    RunHistorySummary s;
    s.run_dir = f->string();
    const auto finished = manifest->find("finished_unix_s");
    if (finished != manifest->end()) {
      // Only an unsigned or non-negative integer is taken; a fractional or negative value leaves
      // finished_unix_s empty.
      if (finished->is_number_unsigned())
        s.finished_unix_s = std::to_string(finished->get<uint64_t>());
      else if (finished->is_number_integer() && finished->get<int64_t>() >= 0)
        s.finished_unix_s = std::to_string(finished->get<int64_t>());
    }
    const std::filesystem::path report_path = *f / "calib" / "quality_report.json";
    if (const auto report = read_json_object(report_path)) {
      const auto baseline = report->find("baseline_mm");
      // Any JSON number is accepted and formatted to three decimals: 60.12345 becomes "60.123".
      if (baseline != report->end() && baseline->is_number())
        s.baseline_mm = fmt::format("{:.3f}", baseline->get<double>());
    }
    // The note names the report when a baseline was found; otherwise it says the successful run
    // has none.
    s.note = s.baseline_mm ? fmt::format("quality_report.json from {}", report_path.string())
                           : fmt::format(
                                 "{} is a successful run, but it has no quality_report.json (the baseline "
                                 "cannot be read)",
                                 f->string());
    return s;
  }
  // No successful run is still a success of the scan, carrying only the note.
  return RunHistorySummary{fmt::format("{} has no successful calibration yet", output_root.string()), std::nullopt,
                           std::nullopt, std::nullopt};
}

Result<RunHistorySummary, LocationFailure> scan_station_runs(const std::optional<std::filesystem::path>& config_path) {
  std::filesystem::path config;
  if (config_path) {
    config = *config_path;
  } else {
    auto found = locate_station_config();
    if (!found) return fail(found.error());
    config = *found;
  }
  return scan_run_folders(station_output_root(config));
}

std::optional<ProbeBaseline> baseline_for_probe(const std::optional<std::filesystem::path>& config_path) {
  auto s = scan_station_runs(config_path);
  // A summary with a baseline also has run_dir set in scan_run_folders, so the empty fallback is
  // never used on that path.
  if (!s || !s->baseline_mm) return std::nullopt;
  return ProbeBaseline{*s->baseline_mm, s->run_dir.value_or("")};
}

}  // namespace orx::station::runs
