// The run history: which run folder counts as the newest successful run, and what its summary says.
#include <gtest/gtest.h>

#include "station/runs/run_history.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;

// An empty manifest string writes no manifest file, and the report is written under calib/ only
// when one is given.
void run_folder(const std::filesystem::path& root, const std::string& name, const std::string& manifest,
                const char* report = nullptr) {
  std::filesystem::create_directories(root / name);
  if (!manifest.empty()) orx::test::write_file(root / name / "run_manifest.json", manifest);
  if (report) orx::test::write_file(root / name / "calib" / "quality_report.json", report);
}

// The finished time is pasted into the JSON unquoted, so "17.5" and "-3" become a JSON float and a
// negative number.
std::string manifest(const std::string& status, const std::string& finished = "1774747805") {
  return R"({"kind": "station_calibration_run", "status": ")" + status + R"(", "finished_unix_s": )" + finished + "}";
}

TEST(RunHistory, NewestSucceededRunAndItsBaseline) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> setup;
    std::string chosen;  // folder name, empty for none
    std::optional<std::string> baseline, finished;
  };
  // The expected baseline is the report's value with three decimals. A finished time is expected
  // only when the manifest holds a non-negative whole number.
  const Case cases[] = {
      {"empty_root", [](const auto&) {}, "", std::nullopt, std::nullopt},
      {"newer_failures_passed_over",
       [](const auto& r) {
         run_folder(r, "2026-03-01-100000", manifest("succeeded"), R"({"baseline_mm": 60})");
         run_folder(r, "2026-03-02-100000", manifest("quality_gate_failed"), R"({"baseline_mm": 61})");
         run_folder(r, "2026-03-03-100000", manifest("cancelled"));
         // "Succeeded" with a capital letter does not count as a success, so this newer folder is
         // passed over.
         run_folder(r, "2026-03-04-100000", manifest("Succeeded"), R"({"baseline_mm": 62})");
         run_folder(r, "2026-03-05-100000", "{\"status\": \"succ");  // being written: passed over
         run_folder(r, "2026-03-06-100000", "[\"succeeded\"]");
         run_folder(r, "2026-03-07-100000", "");
         orx::test::write_file(r / "zzzz-plain-file", manifest("succeeded"));
         run_folder(r, "auto-calib", "");
       },
       "2026-03-01-100000", "60.000", "1774747805"},
      {"newest_success_without_report",
       [](const auto& r) {
         run_folder(r, "2026-03-01-100000", manifest("succeeded"), R"({"baseline_mm": 60.25})");
         // The newest success is chosen even without a report; the older run's baseline is not
         // used instead.
         run_folder(r, "2026-03-02-100000", manifest("succeeded"));
       },
       "2026-03-02-100000", std::nullopt, "1774747805"},
      {"tenth_run_of_a_second_is_newer_than_the_ninth",
       [](const auto& r) {
         run_folder(r, "2026-03-01-100000-9", manifest("succeeded"), R"({"baseline_mm": 9})");
         run_folder(r, "2026-03-01-100000-10", manifest("succeeded"), R"({"baseline_mm": 10})");
       },
       "2026-03-01-100000-10", "10.000", "1774747805"},
      {"negative_baseline_and_float_time",
       [](const auto& r) {
         // -49.9996 rounds to "-50.000". A float time gives no finished value, yet the baseline is
         // still read.
         run_folder(r, "2026-03-01-100000", manifest("succeeded", "17.5"), R"({"baseline_mm": -49.9996})");
       },
       "2026-03-01-100000", "-50.000", std::nullopt},
      {"negative_time",
       [](const auto& r) {
         // A baseline given as a string is not read, and a negative time is dropped.
         run_folder(r, "2026-03-01-100000", manifest("succeeded", "-3"), R"({"baseline_mm": "60"})");
       },
       "2026-03-01-100000", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    const auto root = tmp.path() / "out" / "station";
    std::filesystem::create_directories(root);
    c.setup(root);
    // Scanning succeeds even when the root holds no successful run; the result then says so in its
    // note.
    auto s = scan_run_folders(root);
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->baseline_mm, c.baseline);
    EXPECT_EQ(s->finished_unix_s, c.finished);
    if (c.chosen.empty()) {
      EXPECT_FALSE(s->run_dir);
      EXPECT_EQ(s->note, root.string() + " has no successful calibration yet");
      continue;
    }
    ASSERT_TRUE(s->run_dir);
    EXPECT_EQ(*s->run_dir, (root / c.chosen).string());
    EXPECT_EQ(s->note, c.baseline
                           ? "quality_report.json from " + (root / c.chosen / "calib" / "quality_report.json").string()
                           : (root / c.chosen).string() +
                                 " is a successful run, but it has no quality_report.json (the baseline cannot "
                                 "be read)");
  }
}

TEST(RunHistory, OutputRootFromTheConfigurationAndListingFailures) {
  ScratchDir tmp;
  // The configuration is empty, so the run root comes from where the file sits: out/station next
  // to the scripts folder that holds it.
  const auto config = tmp.path() / "scripts" / "config.trovik.toml";
  orx::test::write_file(config, "");
  const auto root = tmp.path() / "out" / "station";
  // 50.0004 is reported as "50.000".
  run_folder(root, "2026-03-01-100000", manifest("succeeded"), R"({"baseline_mm": 50.0004})");
  auto s = scan_station_runs(config);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->baseline_mm, "50.000");
  EXPECT_EQ(s->run_dir, (root / "2026-03-01-100000").string());

  const auto probe = baseline_for_probe(config);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->baseline_text, "50.000");
  EXPECT_EQ(probe->run_folder, (root / "2026-03-01-100000").string());
  // A newer success without a report leaves the probe with nothing, instead of falling back to the
  // older run's baseline.
  run_folder(root, "2026-03-02-100000", manifest("succeeded"));  // newest success, no report: no baseline
  EXPECT_FALSE(baseline_for_probe(config));

  // A missing root is an error with code station_config, and its message ends with the system's
  // reason.
  auto missing = scan_run_folders(tmp.path() / "nowhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "station_config");
  EXPECT_EQ(missing.error().message, "failed to read station run directory " + (tmp.path() / "nowhere").string() +
                                         ": No such file or directory");
}

}  // namespace
}  // namespace orx::station::runs
