// The run manifest: key order and values, the edge cases of a stopped or failed run, and its atomic
// replacement on disk.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "station/runs/run_folder.h"
#include "station/runs/run_manifest.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;

// Builds a plan with every field set, so each plan key in the rendered manifest carries a
// non-default value; three poses are planned, which the captured count is later compared against.
RunManifestPlan plan() {
  RunManifestPlan p;
  p.planned = 3;
  p.skipped_movements = {"far"};
  p.skipped_poses = {"near.up"};
  p.park_counts = {2048, 1500, 2600, 1800, 2048, 1200};
  p.move_speed = 400;
  p.calibration = {"9x6", 25.0, 8, 20.0, 50.0, 2.5};
  p.config_path = "/etc/station/config.trovik.toml";
  return p;
}

// A pose that reached capture: its last applied count is lowered from the requested 1200 to 1100,
// and joint 6 is listed as clamped, so the requested and applied arrays differ.
RunPoseRecord captured() {
  RunPoseRecord r;
  r.index = 1;
  r.movement = "near";
  r.pose = "center";
  r.label = "near.center";
  r.requested = {2048, 1500, 2600, 1800, 2048, 1200};
  r.applied = {2048, 1500, 2600, 1800, 2048, 1100};
  r.clamped = {6};
  r.estimated_move_ms = 850;
  r.status = "captured";
  r.left = "near-center_left.jpg";
  r.right = "near-center_right.jpg";
  return r;
}

// Three poses: a captured one, one built by RunPoseRecord::failed, and a copy of the captured one
// whose status differs only in case. The expected captured count of 1 shows that the status is
// compared exactly.
TEST(RunManifest, KeysInOrderWithThePlanAndEveryReachedPose) {
  std::vector<RunPoseRecord> poses = {
      captured(), RunPoseRecord::failed(2, "near", "left", {1, 2, 3, 4, 5, 6}, "no complete chessboard")};
  RunPoseRecord odd = captured();
  odd.status = "Captured";  // counts only when exactly "captured"
  poses.push_back(odd);
  // The full output path goes in, yet the manifest's run_dir holds only its last path component.
  auto text = render_run_manifest("/out/station/2026-03-29-013005", plan(), poses, kStatusSucceeded,
                                  "Calibration complete: x; package written to y", 1774747805);
  ASSERT_TRUE(text.ok()) << text.error();
  // Checking the size first keeps the substr below in range on a text shorter than two characters.
  ASSERT_GE(text->size(), 2u);
  EXPECT_EQ(text->substr(text->size() - 2), "}\n");
  // ordered_json keeps keys in document order, so the key list below follows the order
  // render_run_manifest wrote them in, not alphabetical order.
  const auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind",
                                            "status",
                                            "line",
                                            "run_dir",
                                            "finished_unix_s",
                                            "planned",
                                            "captured",
                                            "skipped_movements",
                                            "skipped_poses",
                                            "park_counts",
                                            "move_speed",
                                            "calibration_pattern",
                                            "spacing_mm",
                                            "min_pairs",
                                            "min_pitch_px",
                                            "expect_baseline_mm",
                                            "baseline_tolerance_mm",
                                            "config_path",
                                            "poses",
                                            "note"}));
  EXPECT_EQ(j["kind"], "station_calibration_run");
  EXPECT_EQ(j["run_dir"], "2026-03-29-013005");
  EXPECT_EQ(j["finished_unix_s"], 1774747805u);
  EXPECT_EQ(j["planned"], 3);
  EXPECT_EQ(j["captured"], 1);
  EXPECT_EQ(j["park_counts"].dump(), "[2048,1500,2600,1800,2048,1200]");
  EXPECT_EQ(j["config_path"], "/etc/station/config.trovik.toml");
  // Pins the note's exact length, so any change to its wording fails here.
  EXPECT_EQ(j["note"].get<std::string>().size(), 380u);
  // Plain words, no firmware names and no Markdown: the manifest is read as it is.
  EXPECT_EQ(j["note"].get<std::string>().find("AT32"), std::string::npos);
  EXPECT_EQ(j["note"].get<std::string>().find("**"), std::string::npos);
  // Checked on the raw text, because parsed JSON would treat 25.0 and 25 as equal.
  EXPECT_NE(text->find("\"spacing_mm\": 25.0,"), std::string::npos);  // floats keep their decimal point
  EXPECT_NE(text->find("\n  \"kind\": \"station_calibration_run\",\n"), std::string::npos);  // two-space indent

  // The full pose key set is read from the captured record; the failed record below shows which of
  // those keys a failure leaves empty or zero.
  std::vector<std::string> pose_keys;
  for (const auto& [k, v] : j["poses"][0].items()) pose_keys.push_back(k);
  EXPECT_EQ(pose_keys,
            (std::vector<std::string>{"index", "label", "movement", "pose", "requested", "applied", "clamped",
                                      "unreachable", "estimated_move_ms", "status", "reason", "left", "right"}));
  // RunPoseRecord::failed joins movement and pose with a dot as the label. It leaves applied,
  // clamped and unreachable empty, the move estimate zero and both image names empty, while the
  // reason carries the given text.
  const auto& failed = j["poses"][1];
  EXPECT_EQ(failed["label"], "near.left");
  EXPECT_EQ(failed["applied"].dump(), "[]");
  EXPECT_EQ(failed["clamped"].dump(), "[]");
  EXPECT_EQ(failed["unreachable"].dump(), "[]");
  EXPECT_EQ(failed["estimated_move_ms"], 0);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["reason"], "no complete chessboard");
  EXPECT_EQ(failed["left"], "");
  EXPECT_EQ(failed["right"], "");
}

// A run cancelled before any pose: an empty pose list gives captured 0, while planned still comes
// from the plan. A reset config path and a NaN baseline both render as JSON null rather than
// failing the render.
TEST(RunManifest, StoppedBeforeThePosesWithoutConfigAndNonFiniteBaseline) {
  RunManifestPlan p = plan();
  p.config_path.reset();
  p.calibration.expect_baseline_mm = std::nan("");
  auto text = render_run_manifest("/out/station/run", p, {}, kStatusCancelled, kCancelledLine, 5);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\"poses\": [],"), std::string::npos);
  EXPECT_NE(text->find("\"captured\": 0,"), std::string::npos);
  EXPECT_NE(text->find("\"planned\": 3,"), std::string::npos);
  EXPECT_NE(text->find("\"config_path\": null,"), std::string::npos);
  EXPECT_NE(text->find("\"expect_baseline_mm\": null,"), std::string::npos);
  EXPECT_NE(text->find("\"line\": \"Stopped by the operator\""), std::string::npos);
}

TEST(RunManifest, ReplacedAtomicallyAndFailuresNamed) {
  // The run folder already holds a manifest with the text "old", which the write must replace.
  ScratchDir tmp;
  const auto run = tmp.path() / "2026-03-29-013005";
  std::filesystem::create_directories(run);
  orx::test::write_file(run / kRunManifestName, "old");
  ASSERT_TRUE(write_run_manifest(run, plan(), {captured()}, kStatusQualityGateFailed,
                                 quality_gate_failed_line("gate P3 failed"))
                  .ok());
  const auto j = nlohmann::json::parse(orx::test::read_file(run / kRunManifestName));
  EXPECT_EQ(j["status"], "quality_gate_failed");
  EXPECT_EQ(j["line"], "calibration did not pass the quality gate: gate P3 failed");
  // write_run_manifest stamps the finish time itself, so it can only be bounded by the clock read
  // afterwards.
  EXPECT_LE(j["finished_unix_s"].get<uint64_t>(), unix_seconds_now());
  // Only the manifest may remain in the folder: no extra file from the replacement is left once
  // the write returns.
  std::vector<std::string> left_behind;
  for (const auto& e : std::filesystem::directory_iterator(run)) left_behind.push_back(e.path().filename());
  EXPECT_EQ(left_behind, std::vector<std::string>{kRunManifestName});

  // The folder "gone" is never created, so the write fails; its error names the full manifest path
  // and the system's message.
  auto missing = write_run_manifest(tmp.path() / "gone", plan(), {}, kStatusCancelled, kCancelledLine);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to write the run manifest " + (tmp.path() / "gone" / kRunManifestName).string() +
                                 ": No such file or directory");

  // Names that are not UTF-8 (a run folder under a folder named in another encoding, an image path)
  // never cost the run its manifest: their bytes are written as U+FFFD.
  RunPoseRecord pose = RunPoseRecord::failed(1, "near", "p1", {1, 2, 3, 4, 5, 6}, "image write failed /d\xe9p/x");
  // The config path, the run folder name, the line and the failure reason each carry a byte that
  // is not valid UTF-8. The expected fields show each such byte replaced by the three-byte
  // encoding of the replacement character, with the rest of the text unchanged.
  RunManifestPlan odd = plan();
  odd.config_path = "/st\xe9tion/config.toml";
  const std::filesystem::path odd_run = tmp.path() / "run-\xe9";
  std::filesystem::create_directories(odd_run);
  auto bad = write_run_manifest(odd_run, odd, {pose}, kStatusInsufficientPairs, "bad \xff line in /st\xe9tion");
  ASSERT_TRUE(bad.ok()) << bad.error();
  const auto odd_manifest = nlohmann::json::parse(orx::test::read_file(odd_run / kRunManifestName));
  EXPECT_EQ(odd_manifest["line"], "bad \xEF\xBF\xBD line in /st\xEF\xBF\xBDtion");
  EXPECT_EQ(odd_manifest["run_dir"], "run-\xEF\xBF\xBD");
  EXPECT_EQ(odd_manifest["config_path"], "/st\xEF\xBF\xBDtion/config.toml");
  EXPECT_EQ(odd_manifest["poses"][0]["reason"], "image write failed /d\xEF\xBF\xBDp/x");

  // The editor applies each edit directly to these local progress fields, so the result of
  // note_manifest_write_failure can be read from them.
  RunProgressFields progress{RunPhase::moving, 0, "before"};
  ProgressEditor editor = [&](const std::function<void(RunProgressFields&)>& edit) { edit(progress); };
  // The message becomes the given line followed by the manifest write error in parentheses,
  // whatever the message held before.
  note_manifest_write_failure(editor, "Stopped by the operator", "disk full");
  EXPECT_EQ(progress.message, "Stopped by the operator (writing the run manifest failed: disk full)");
  // The line builders prefix their arguments with fixed wording; succeeded_line puts the summary
  // before the package path.
  EXPECT_EQ(compute_failed_line("x"), "calibration computation failed: x");
  EXPECT_EQ(succeeded_line("s", "/p"), "Calibration complete: s; package written to /p");
}

}  // namespace
}  // namespace orx::station::runs
