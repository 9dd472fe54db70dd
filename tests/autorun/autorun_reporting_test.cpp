// The unattended mode's texts: the variables as read (trimming, the primary stream, time-outs), the
// duration text, the progress printer over snapshot sequences, the summary line and the stream choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autorun/autorun_console.h"
#include "autorun/autorun_settings.h"
#include "autorun/autorun_streams.h"

namespace orx::autorun {
namespace {

using json = nlohmann::json;

// Checks the unattended mode's helpers with tables of inputs and exact outputs: reading and
// trimming environment values, parsing the primary stream and the time-outs, formatting durations,
// relaying snapshots as progress lines, the summary line, and choosing and matching camera
// profiles. Lines is the console these tests hand to the code under test. It keeps every line it
// is given, in order, and take() hands the lines over and empties the list, so each step of a
// sequence sees only what that step printed.
class Lines final : public AutorunConsole {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// Blanks at both ends are removed, ASCII and Unicode alike, while one between other characters
// stays. Text made only of blanks gives an empty string, but bytes that are not valid UTF-8 (a
// lone byte, a cut-off sequence, an encoded surrogate) give no value at all.
TEST(AutorunSettings, TrimmingTakesUnicodeBlanksAndRefusesBadUtf8) {
  struct Case {
    std::string raw;
    std::optional<std::string> trimmed;
  };
  const Case cases[] = {
      {" 1 ", "1"},
      {"\t\n1\r\v", "1"},
      {"\u00a0\u30001\u2003", "1"},  // no-break, ideographic and em spaces
      {"1 1", "1 1"},
      {"   ", ""},
      {"", ""},
      {"ORX\u00e9", "ORX\u00e9"},
      {"\xff", std::nullopt},
      {"ab\xc3", std::nullopt},        // cut-off sequence
      {"\xed\xa0\x80", std::nullopt},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.raw), c.trimmed) << c.raw;
}

// Unset, empty or unparseable text falls back to trying streams 1 then 4. A single leading plus
// and surrounding blanks are allowed, any number in range is kept as the one candidate, and a
// value one past the 64-bit maximum falls back rather than wrapping.
TEST(AutorunSettings, PrimaryStreamCandidates) {
  struct Case {
    std::optional<std::string> raw;
    std::vector<std::uint64_t> candidates;
  };
  const std::vector<std::uint64_t> fallback = {1, 4};
  const Case cases[] = {
      {std::nullopt, fallback},
      {"4", {4}},
      {"+4", {4}},
      {" 4 ", {4}},
      {"7", {7}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616", fallback},  // beyond 64 bits
      {"-4", fallback},
      {"+", fallback},
      {"-", fallback},
      {"++4", fallback},
      {"4a", fallback},
      {"four", fallback},
      {"", fallback},
      {"\xff", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_candidates(c.raw), c.candidates) << c.raw.value_or("<unset>");
}

TEST(AutorunSettings, TimeoutSecondsFallBackUnlessFiniteAndPositive) {
  struct Case {
    std::optional<std::string> raw;
    AutorunDuration expected;
  };
  const AutorunDuration fallback{1800, 0};
  const Case cases[] = {
      {std::nullopt, fallback},
      {"0", fallback},
      {"-5", fallback},
      {"abc", fallback},
      {"NaN", fallback},
      {"inf", fallback},
      {"1e400", fallback},
      {"", fallback},
      {"  ", fallback},
      {"12s", fallback},
      {"0.5", {0, 500'000'000}},
      {" 90 ", {90, 0}},
      {"+2", {2, 0}},
      {"1.5e2", {150, 0}},
      {"1e-9", {0, 1}},
      {"0.0000000004", {0, 0}},  // nearest nanosecond
      {"2.9999999996", {3, 0}},  // rounds into the next second
      {"1e30", {18446744073709551615ull, 999'999'999}},
  };
  for (const auto& c : cases) EXPECT_EQ(autorun_seconds_from(c.raw, 1800.0), c.expected) << c.raw.value_or("<unset>");
}

// Below one second the text is whole milliseconds cut down, so 999999999 ns reads 999ms. Below a
// minute it is seconds rounded half to even, so 59.5 s reads 60s rather than 1min. From 60 s on it
// is minutes rounded the same way, so 90 s and 150 s both read 2min.
TEST(AutorunConsole, DurationText) {
  struct Case {
    AutorunDuration d;
    std::string text;
  };
  const Case cases[] = {
      {{0, 0}, "0ms"},
      {{0, 500'000'000}, "500ms"},
      {{0, 999'999'999}, "999ms"},
      {{1, 0}, "1s"},
      {{45, 400'000'000}, "45s"},
      {{59, 500'000'000}, "60s"},  // tie to even
      {{2, 500'000'000}, "2s"},    // tie to even, downwards
      {{60, 0}, "1min"},
      {{90, 0}, "2min"},
      {{150, 0}, "2min"},
      {{300, 0}, "5min"},
      {{1800, 0}, "30min"},
      {{18446744073709551615ull, 999'999'999}, "307445734561825856min"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_autorun_duration(c.d), c.text) << c.d.seconds << "s " << c.d.nanos;
}

// Numbered log lines from "line first" up to "line first+count-1", the shape of a ring of log
// lines that moves on by one per call.
std::vector<std::string> log_of(int first, int count) {
  std::vector<std::string> log;
  for (int i = first; i < first + count; ++i) log.push_back("line " + std::to_string(i));
  return log;
}

// A record with only its log.
AutorunSnapshot with_log(std::vector<std::string> log) {
  AutorunSnapshot s;
  s.log = std::move(log);
  return s;
}

// A record with only the upload's state and its line; the cases below show that only the line is
// printed, never the state.
AutorunSnapshot with_deploy(std::string state, std::string line) {
  AutorunSnapshot s;
  s.deploy_state = std::move(state);
  s.deploy_line = std::move(line);
  return s;
}

// Each case feeds one AutorunProgress a sequence of snapshots and checks what each observation
// printed. As the cases show, a log that drops one line and gains one prints only the gained line,
// a text that comes back after the overlap prints again, and a log after an empty one prints in
// full. A field prints only when it changes to a new non-empty text, so one going empty and back
// to the same text prints nothing.
TEST(AutorunProgress, RelaysOnlyNewLogLinesAndChangedValues) {
  struct Step {
    AutorunSnapshot snapshot;
    std::vector<std::string> printed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back("line " + std::to_string(i));
  // The expected output of the first full snapshot: its hundred log lines, then each field as an
  // "[autorun]" line, with the state shown as its label followed by the state in brackets.
  std::vector<std::string> first_ring = hundred;
  first_ring.push_back("[autorun] state: Calibrating (RUNNING)");
  first_ring.push_back("[autorun] progress: pose 1/15");
  first_ring.push_back("[autorun] current pose: near.center");
  first_ring.push_back("[autorun] message: Pose 1/15 - near.center");
  first_ring.push_back("[autorun] readout: J1=2048");
  first_ring.push_back("[autorun] result: None yet");
  first_ring.push_back("[autorun] upload: idle line");
  AutorunSnapshot full = with_log(log_of(0, 100));
  full.state = "RUNNING";
  full.state_label = "Calibrating";
  full.progress = "pose 1/15";
  full.label = "near.center";
  full.message = "Pose 1/15 - near.center";
  full.readout = "J1=2048";
  full.result_line = "None yet";
  full.deploy_line = "idle line";
  // The same running state with and without a label: without one the state prints alone, and
  // gaining the label later counts as a change and prints again.
  AutorunSnapshot labelled = {};
  labelled.state = "RUNNING";
  labelled.state_label = "Calibrating";
  AutorunSnapshot unlabelled = labelled;
  unlabelled.state_label = "";
  // Fields set in an order unlike the printed one, to show the printing order is fixed: state,
  // readout, result, upload.
  AutorunSnapshot ordered = with_deploy("", "u");
  ordered.readout = "r";
  ordered.state = "S";
  ordered.result_line = "l";

  const Case cases[] = {
      {"a full ring, then the same snapshot again", {{full, first_ring}, {full, {}}}},
      {"the ring drops its first line and gains one",
       {{with_log(log_of(0, 100)), hundred}, {with_log(log_of(1, 100)), {"line 100"}}}},
      {"a text held twice after once is printed once",
       {{with_log({"a", "b"}), {"a", "b"}}, {with_log({"a", "b", "a"}), {"a"}}}},
      {"an empty log, then a log prints all of it again",
       {{with_log({"a"}), {"a"}}, {with_log({}), {}}, {with_log({"a", "b"}), {"a", "b"}}}},
      {"empty lines in the log are skipped", {{with_log({"", "x", ""}), {"x"}}}},
      {"state without its label",
       {{unlabelled, {"[autorun] state: RUNNING"}}, {labelled, {"[autorun] state: Calibrating (RUNNING)"}}}},
      {"a value going empty and back is printed once",
       {{with_deploy("", "Uploading"), {"[autorun] upload: Uploading"}},
        {with_deploy("", ""), {}},
        {with_deploy("deploying", ""), {}},
        {with_deploy("", "Uploading"), {}},
        {with_deploy("", "Uploaded"), {"[autorun] upload: Uploaded"}}}},
      {"a record with every text empty prints nothing", {{AutorunSnapshot{}, {}}}},
      {"fields print in their fixed order",
       {{ordered, {"[autorun] state: S", "[autorun] readout: r", "[autorun] result: l", "[autorun] upload: u"}}}},
  };
  for (const auto& c : cases) {
    Lines out;
    // A fresh printer for each case, so no remembered log or field carries over between cases.
    AutorunProgress progress(out);
    int step = 0;
    for (const auto& s : c.steps) {
      progress.observe_snapshot(s.snapshot);
      EXPECT_EQ(out.take(), s.printed) << c.name << ", step " << step;
      ++step;
    }
  }
}

// The package dir is the run dir with trailing slashes removed and "/calib" appended, while the
// run dir itself is printed as given. An empty run dir leaves both empty, and the upload text goes
// in unchanged.
TEST(AutorunConsole, SummaryLine) {
  struct Case {
    std::string run_dir;
    std::string upload;
    std::string line;
  };
  // The snapshot names no engine: the line's engine slot is always empty.
  const Case cases[] = {
      {"/runs/2026-12-14-031500", "done",
       "[autorun] summary: run dir=/runs/2026-12-14-031500 package dir=/runs/2026-12-14-031500/calib "
       "upload=done"},
      {"/runs/r1///", "failed", "[autorun] summary: run dir=/runs/r1/// package dir=/runs/r1/calib upload=failed"},
      {"", "not uploaded (this run failed)",
       "[autorun] summary: run dir= package dir= upload=not uploaded (this run failed)"},
      {"", "deploying", "[autorun] summary: run dir= package dir= upload=deploying"},
  };
  for (const auto& c : cases) {
    Lines out;
    AutorunSnapshot snapshot;
    snapshot.result_run_dir = c.run_dir;
    print_autorun_summary(out, snapshot, c.upload);
    EXPECT_EQ(out.lines, std::vector<std::string>{c.line}) << c.run_dir;
  }
}

// A profile entry in the shape the camera listing gives. The stream is a JSON value so the
// matching test can pass a string, a negative number or a float; among valid entries only the
// width varies.
json profile(const char* serial, json stream, std::uint64_t index, bool previewable, int width = 640) {
  return {{"deviceSerial", serial}, {"streamId", stream},
          {"profileIndex", index},  {"width", width},
          {"height", 480},          {"fps", 30},
          {"nativeFormat", "MJPG"}, {"previewSupport", {{"supported", previewable}}}};
}

// For the given serial the first previewable profile of each stream is taken: stream 1's index 0
// is not previewable, so index 1 is primary, and stream 2's later index 3 is passed over. Primary
// candidates are tried in order, the eyes come from streams 2 and 3, and entries of another serial
// are skipped.
TEST(AutorunStreams, ChoiceOfPrimaryAndEyes) {
  const std::string serial = "ORX0000000000000001";
  const std::vector<json> camera = {
      profile("ORX0000000000000002", 1, 9, true),  // another camera
      profile(serial.c_str(), 1, 0, false),        // depth, not previewable
      profile(serial.c_str(), 1, 1, true, 320),   profile(serial.c_str(), 2, 2, true),
      profile(serial.c_str(), 2, 3, true, 1280),  // a later left profile is not taken
      profile(serial.c_str(), 3, 4, true),        profile(serial.c_str(), 4, 5, true),
  };
  struct Case {
    std::vector<std::uint64_t> candidates;
    std::vector<json> entries;
    std::string expected;  // "primary/index left/index right/index" or the error
  };
  // The camera's entries without those of one stream.
  auto without = [&](std::uint64_t stream) {
    std::vector<json> out;
    for (const auto& e : camera)
      if (e["streamId"] != stream) out.push_back(e);
    return out;
  };
  // Neither stream 1 nor stream 4 is left, so the default candidates find no primary.
  std::vector<json> no_primary = without(1);
  std::erase_if(no_primary, [](const json& p) { return p["streamId"] == 4; });
  const Case cases[] = {
      {{1, 4}, camera, "1/1 2/2 3/4"},
      {{4}, camera, "4/5 2/2 3/4"},
      {{1, 4}, without(1), "4/5 2/2 3/4"},
      {{2}, camera, "2/2 2/2 3/4"},  // not checked against the kind: the live session refuses it
      {{7}, camera, "no previewable stream for the primary path (tried [7])"},
      {{1, 4}, no_primary, "no previewable stream for the primary path (tried [1, 4])"},
      {{1, 4}, without(2), "no previewable stream 2 for the left eye"},
      {{1, 4}, without(3), "no previewable stream 3 for the right eye"},
  };
  for (const auto& c : cases) {
    auto choice = choose_autorun_streams(c.entries, serial, c.candidates);
    // Renders a choice as "primary/index 2/left 3/right" to compare with the expected text, or
    // gives the error text.
    const std::string got =
        choice
            ? std::to_string(choice->primary_stream_id) + "/" + std::to_string(choice->primary_profile_index) + " 2/" +
                  std::to_string(choice->left_profile_index) + " 3/" + std::to_string(choice->right_profile_index)
            : choice.error();
    EXPECT_EQ(got, c.expected);
  }
  auto choice = choose_autorun_streams(camera, serial, {1, 4});
  ASSERT_TRUE(choice);
  // The descriptions read width×height@fps format of the chosen profile, so the primary one shows
  // the narrower width 320.
  EXPECT_EQ(choice->primary_description, "320\u00d7480@30 MJPG");
  EXPECT_EQ(choice->left_description, "640\u00d7480@30 MJPG");
}

// An entry matches only if its serial is equal with letter case counted, its streamId is a JSON
// integer equal to the stream (the string "2" and the float 2.0 do not count), and previewSupport
// is an object whose supported is boolean true. Missing keys and non-object entries do not match.
TEST(AutorunStreams, PreviewEntryMatchesOnlyExactShapes) {
  const std::string serial = "ORX0000000000000001";
  struct Case {
    json entry;
    bool matches;
  };
  const Case cases[] = {
      {profile("ORX0000000000000001", 2, 0, true), true},
      {profile("orx0000000000000001", 2, 0, true), false},  // case-sensitive
      {profile("ORX0000000000000001", "2", 0, true), false},
      {profile("ORX0000000000000001", -2, 0, true), false},
      {profile("ORX0000000000000001", 2.0, 0, true), false},
      {profile("ORX0000000000000001", 2, 0, false), false},
      {{{"deviceSerial", serial}, {"streamId", 2}, {"previewSupport", {{"supported", "true"}}}}, false},
      {{{"deviceSerial", serial}, {"streamId", 2}, {"previewSupport", true}}, false},
      {{{"deviceSerial", serial}, {"streamId", 2}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_entry_matches(c.entry, serial, 2), c.matches) << c.entry.dump();
}

}  // namespace
}  // namespace orx::autorun
