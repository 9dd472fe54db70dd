// The automatic position file: every reason an old file is not used, a fresh start without a file,
// recording positions, and the atomic write-back with its format.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <regex>

#include "station/runs/auto_calib_poses.h"
#include "support/fixtures/scratch_dir.h"

namespace orx::station::runs {
namespace {

using orx::test::ScratchDir;

// A valid file: near has two points and a 2x2 jacobian, far has no points and a null jacobian, and
// one unknown top-level key must be ignored. Its pattern matches the 9x6 the tests load with.
const char* kGood = R"({
  "version": 1,
  "updatedAt": "2026-03-01T10:00:00+01:00",
  "pattern": "9x6",
  "distances": [
    {"label": "near", "points": {"up": [1, 2, 3, 4, 5, 6], "center": [10, 20, 30, 40, 50, 4095]},
     "jacobian": [[0.5, -0.25], [1e-3, 2.0]]},
    {"label": "far", "points": {}, "jacobian": null}
  ],
  "comment": "extra keys are ignored"
})";

TEST(AutoPositions, LoadsAGoodFileAndWritesItBackInItsOwnFormat) {
  ScratchDir tmp;
  orx::test::write_file(auto_positions_path(tmp.path()), kGood);
  // The requested pattern has spaces around it and still matches the file's 9x6. The loaded
  // content keeps 9x6, yet the saved file later carries the run's spaced text.
  auto loaded = load_auto_positions(tmp.path(), "  9x6 ");
  EXPECT_FALSE(loaded.warning) << *loaded.warning;
  auto& st = loaded.state;
  ASSERT_EQ(st.content.distances.size(), 2u);
  EXPECT_EQ(st.content.pattern, "9x6");
  EXPECT_EQ(st.content.distances[0].points.at("center")[5], 4095);
  EXPECT_FALSE(st.content.distances[1].jacobian);

  // A second run replaces counts point by point and adds new movements at the end.
  set_point_counts(st, "near", "up", {7, 7, 7, 7, 7, 7});
  // An unknown label appends a new distance, which makes three. near keeps index 0, and
  // find_or_add_distance returns it without adding.
  set_point_counts(st, "mid", "left", {100, 200, 300, 400, 500, 600});
  ASSERT_EQ(st.content.distances.size(), 3u);
  EXPECT_EQ(&find_or_add_distance(st, "near"), &st.content.distances[0]);

  // Only the state is passed; the target comes from the file path the load stored in it.
  ASSERT_TRUE(save_auto_positions(st).ok());
  const std::string text = orx::test::read_file(auto_positions_path(tmp.path()));
  EXPECT_EQ(text.back(), '}');  // no final line feed
  // The output uses two-space indentation, with version and then updatedAt as its first keys.
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"updatedAt\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\"pattern\": \"  9x6 \""), std::string::npos);  // the run's own text
  // Unknown keys read from the file are not kept, so a save drops them.
  EXPECT_EQ(text.find("comment"), std::string::npos);
  // The record without a jacobian is written without the key; keys in declaration order.
  EXPECT_NE(text.find("{\n      \"label\": \"far\",\n      \"points\": {}\n    }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"center\": [\n          10,"), std::string::npos);  // names ascending: center before up
  EXPECT_LT(text.find("\"center\""), text.find("\"up\""));
  // The jacobian entry 1e-3 must be written in plain decimal form, as 0.001.
  EXPECT_NE(text.find("0.001"), std::string::npos);

  // Reloading returns the edited counts, the appended distance at the end, and the jacobian intact
  // through the text form.
  auto again = load_auto_positions(tmp.path(), "9x6");
  EXPECT_FALSE(again.warning);
  EXPECT_EQ(again.state.content.distances[0].points.at("up"), (std::vector<uint16_t>{7, 7, 7, 7, 7, 7}));
  EXPECT_EQ(again.state.content.distances[2].label, "mid");
  EXPECT_EQ(again.state.content.distances[0].jacobian, (Jacobian2{{{0.5, -0.25}, {1e-3, 2.0}}}));
  // The file lives at auto-calib/poses.json under the given root.
  EXPECT_EQ(std::filesystem::directory_iterator(tmp.path() / "auto-calib")->path().filename(), "poses.json");
}

// A file that cannot be parsed, fails a content check or does not match gives a warning and an
// empty state, never a failed load. That state uses the caller's pattern and version 1. Parse
// errors start with the corrupt prefix, content checks with the unusable prefix, and version or
// pattern mismatches have full texts of their own.
TEST(AutoPositions, AnyProblemStartsFreshWithItsWarning) {
  const std::string corrupt = "the auto-calibration position file is corrupt (";
  const std::string unusable = "the auto-calibration position file is unusable (";
  struct Case {
    const char* name;
    std::string text;
    std::string warning_start;  // the warning begins so (after the path where there is one)
    std::string warning_part;   // and contains this
  };
  // Wraps a single distance record in an otherwise valid file, so each case has one fault in that
  // record.
  auto with = [](const std::string& distance) {
    return R"({"version": 1, "updatedAt": "t", "pattern": "9x6", "distances": [)" + distance + "]}";
  };
  // 70000 does not fit a u16 and fails while parsing. 4096 fits and fails only the later 0..=4095
  // check, so the two cases carry different prefixes. An empty warning_part matches any text.
  const Case cases[] = {
      {"not_json", "{", corrupt, ""},
      {"missing_pattern", R"({"version": 1, "updatedAt": "t"})", corrupt, "missing field `pattern`"},
      {"duplicate_key", R"({"version": 1, "version": 1, "updatedAt": "t", "pattern": "9x6"})", corrupt,
       "duplicate field `version`"},
      {"negative_version", R"({"version": -1, "updatedAt": "t", "pattern": "9x6"})", corrupt, "expected u32"},
      {"count_70000", with(R"({"label": "near", "points": {"up": [1, 2, 3, 4, 5, 70000]}})"), corrupt,
       "invalid value: integer `70000`, expected u16"},
      {"jacobian_three_rows", with(R"({"label": "near", "points": {}, "jacobian": [[1, 2], [3, 4], [5, 6]]})"), corrupt,
       "expected an array of length 2"},
      {"version_2", R"({"version": 2, "updatedAt": "t", "pattern": "9x6"})",
       "the auto-calibration position file has version 2 (this program accepts only 1): ignoring the old positions",
       ""},
      {"other_board", R"({"version": 1, "updatedAt": "t", "pattern": "8x6"})",
       "the auto-calibration position file belongs to chessboard \"8x6\" but this run uses \"9x6\": old positions "
       "are not reused",
       ""},
      {"count_4096", with(R"({"label": "near", "points": {"up": [1, 2, 3, 4, 5, 4096]}})"), unusable,
       "near.up counts are outside 0..=4095 (no truncation, no zero padding)"},
      {"five_counts", with(R"({"label": "near", "points": {"up": [1, 2, 3, 4, 5]}})"), unusable,
       "near.up does not have 6 counts (it has 5)"},
      {"blank_label", with(R"({"label": "   ", "points": {}})"), unusable, "a distance has no name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir tmp;
    orx::test::write_file(auto_positions_path(tmp.path()), c.text);
    auto loaded = load_auto_positions(tmp.path(), "9x6");
    ASSERT_TRUE(loaded.warning);
    // rfind at position 0 checks that the warning begins with the expected text.
    EXPECT_EQ(loaded.warning->rfind(c.warning_start, 0), 0u) << *loaded.warning;
    EXPECT_NE(loaded.warning->find(c.warning_part), std::string::npos) << *loaded.warning;
    // Nothing from the rejected file survives; the pattern comes from the caller.
    EXPECT_TRUE(loaded.state.content.distances.empty());
    EXPECT_EQ(loaded.state.content.pattern, "9x6");
    EXPECT_EQ(loaded.state.content.version, 1u);
  }
  // The array form of a record is the reader's usual alternative.
  ScratchDir tmp;
  // The record is a three-element array of label, points and jacobian, with null standing for no
  // jacobian.
  orx::test::write_file(auto_positions_path(tmp.path()), with(R"(["near", {"up": [1, 2, 3, 4, 5, 6]}, null])"));
  auto arrays = load_auto_positions(tmp.path(), "9x6");
  EXPECT_FALSE(arrays.warning) << *arrays.warning;
  ASSERT_EQ(arrays.state.content.distances.size(), 1u);
  EXPECT_EQ(arrays.state.content.distances[0].label, "near");
}

// A missing file is a fresh start with no warning, and the state already holds its save path. A
// failed save returns text and leaves what was at the path.
TEST(AutoPositions, NoFileIsAFreshStartAndFailedSavesKeepTheOldFile) {
  ScratchDir tmp;
  auto fresh = load_auto_positions(tmp.path() / "out", "9x6");
  EXPECT_FALSE(fresh.warning);
  EXPECT_TRUE(fresh.state.content.distances.empty());
  // The path is root/auto-calib/poses.json even though root/out does not exist.
  EXPECT_EQ(fresh.state.file, tmp.path() / "out" / "auto-calib" / "poses.json");

  // The folder cannot be made where a plain file stands.
  orx::test::write_file(tmp.path() / "blocked" / "auto-calib", "x");
  // The warning from this load is not checked; only the save must fail.
  auto blocked = load_auto_positions(tmp.path() / "blocked", "9x6");
  auto failed = save_auto_positions(blocked.state);
  ASSERT_FALSE(failed.ok());
  // The error starts with the directory path and a colon, then the system's reason.
  EXPECT_EQ(failed.error().rfind("failed to create the auto-calibration directory " +
                                     (tmp.path() / "blocked" / "auto-calib").string() + ": ",
                                 0),
            0u)
      << failed.error();

  // The target is a folder: the rename fails, the old entry stays and no temporary file is left.
  std::filesystem::create_directories(tmp.path() / "dir" / "auto-calib" / "poses.json" / "keep");
  // poses.json is a non-empty directory here, which renaming a file onto it cannot replace.
  auto dir = load_auto_positions(tmp.path() / "dir", "9x6");
  ASSERT_TRUE(dir.warning);  // unreadable
  EXPECT_EQ(dir.warning->rfind("cannot read the auto-calibration position file (", 0), 0u) << *dir.warning;
  // A FIFO at the name is refused at once: waiting for a writer would hold the run's start forever.
  std::filesystem::create_directories(tmp.path() / "fifo" / "auto-calib");
  const auto fifo = tmp.path() / "fifo" / "auto-calib" / "poses.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = load_auto_positions(tmp.path() / "fifo", "9x6");
  ASSERT_TRUE(from_fifo.warning);
  // The warning is the whole text: the FIFO's path, then the note that the run does not start from
  // old positions.
  EXPECT_EQ(*from_fifo.warning, "cannot read the auto-calibration position file (" + fifo.string() +
                                    "): not a regular file; this run does not start from the old positions");
  // Saves the state loaded from the directory case, so the final rename targets that directory.
  auto rename_failed = save_auto_positions(dir.state);
  ASSERT_FALSE(rename_failed.ok());
  EXPECT_EQ(rename_failed.error().rfind("failed to replace the auto-calibration position file " +
                                            (tmp.path() / "dir" / "auto-calib" / "poses.json").string() + ": ",
                                        0),
            0u)
      << rename_failed.error();
  // Only the poses.json directory may remain after the failed save.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path() / "dir" / "auto-calib"))
    ++entries;
  EXPECT_EQ(entries, 1u);

  // The save failure is appended in parentheses to a finished run's message. The editor here
  // applies each edit straight to a local value.
  RunProgressFields progress{RunPhase::finished, 9, "Calibration complete: x"};
  ProgressEditor editor = [&](const std::function<void(RunProgressFields&)>& edit) { edit(progress); };
  note_auto_positions_write_failure(editor, "disk full");
  EXPECT_EQ(progress.message, "Calibration complete: x (writing auto-calibration positions back failed: disk full)");
}

// rfc3339_local writes local time in the TZ zone with a signed hh:mm offset. It adds a fraction
// only when there is one: 3, 6 or 9 digits, set by the finest non-zero unit (120 ms gives .120,
// 120001 us gives .120001, 7 ns gives .000000007).
TEST(AutoPositions, UpdatedAtIsRfc3339LocalTimeWithItsOffset) {
  using namespace std::chrono;
  // TZ is saved here and restored after the loop, or unset if it was unset, so later tests keep
  // the same zone.
  const char* old_tz = ::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* text;
  };
  // The base instant is 01:30:05 UTC. Berlin shows it with a +02:00 offset, and St_Johns with
  // -02:30, which moves it to the previous local day.
  const auto base = sys_days{year{2026} / 3 / 29} + hours{1} + minutes{30} + seconds{5};
  const Case cases[] = {
      {"UTC", base, "2026-03-29T01:30:05+00:00"},
      {"UTC", base + milliseconds{120}, "2026-03-29T01:30:05.120+00:00"},
      {"UTC", base + microseconds{120001}, "2026-03-29T01:30:05.120001+00:00"},
      {"UTC", base + nanoseconds{7}, "2026-03-29T01:30:05.000000007+00:00"},
      {"Europe/Berlin", base, "2026-03-29T03:30:05+02:00"},
      {"America/St_Johns", base, "2026-03-28T23:00:05-02:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The tzset call just before this makes the new TZ take effect for the local-time conversion
    // inside rfc3339_local.
    EXPECT_EQ(rfc3339_local(c.t), c.text) << c.tz;
  }
  // Restores the saved zone; tzset follows so the process goes back to it.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace orx::station::runs
