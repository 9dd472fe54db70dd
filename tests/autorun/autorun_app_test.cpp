// The mode's reading of the station's snapshot, from the station's record to the console: bytes that are
// not UTF-8 (a folder named in another encoding, a log line quoting it) reach the console as U+FFFD, one
// for each maximal invalid run, and two log lines that differ only in such bytes read as one text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "autorun/autorun_app.h"
#include "autorun/autorun_console.h"
#include "station/source/stub_source.h"

namespace orx::autorun {
namespace {

using station::source::StationCapability;
using station::source::StationSnapshot;

class Lines final : public AutorunConsole {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  std::vector<std::string> lines;
};

// The stub's answers, with the record and the capability the test sets.
class RecordSource final : public station::source::StationSource {
 public:
  StationSnapshot record;
  StationCapability capability_record;

  std::shared_ptr<station::live_camera::StationCamera> camera() override { return stub_.camera(); }
  StationSnapshot snapshot() override { return record; }
  station::source::StationResult command(const station::source::StationRequest& request) override {
    return stub_.command(request);
  }
  station::Result<station::live_camera::PaneImage, station::StationCommandError> frame(
      station::live_camera::Pane pane) override {
    return stub_.frame(pane);
  }
  StationCapability capability() override { return capability_record; }
  station::Result<std::string, station::StationCommandError> probe_arm() override { return stub_.probe_arm(); }
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }

 private:
  station::source::StubStationSource stub_;
};

const std::string kU = "\xEF\xBF\xBD";  // U+FFFD

TEST(AutorunStationSnapshot, BytesThatAreNotUtf8ReachTheConsoleAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string printed;
  };
  const Case cases[] = {
      {"a folder named in Latin-1", "run folder /data/st\xE9tion/out", "run folder /data/st" + kU + "tion/out"},
      {"valid text stays", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"a sequence cut at the end", "cut \xE2\x82", "cut " + kU},
      {"a sequence cut by a space", "\xF0\x9F\x98 x", kU + " x"},
      {"a lone continuation byte", "a\x80z", "a" + kU + "z"},
      {"bytes that never lead", "\xFF\xFE\xC0\xC1\xF5", kU + kU + kU + kU + kU},
      {"an overlong form", "\xC0\xAF \xE0\x80\xAF", kU + kU + " " + kU + kU + kU},
      {"a surrogate", "\xED\xA0\x80", kU + kU + kU},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kU + kU + kU + kU},
      {"a control byte next to a bad one", "tab\t\xFF", "tab\t" + kU},
  };
  for (const auto& c : cases) {
    RecordSource source;
    source.record.log = {c.bytes};
    auto snapshot = read_station_snapshot(source);
    ASSERT_TRUE(snapshot) << c.name;
    Lines out;
    AutorunProgress progress(out);
    progress.observe_snapshot(*snapshot);
    const std::vector<std::string> expected = {c.printed, "[autorun] state: Idle (IDLE)",
                                               "[autorun] readout: (Arm readout unavailable: )"};
    EXPECT_EQ(out.lines, expected) << c.name;
  }
}

TEST(AutorunStationSnapshot, EveryTextTheConsoleShowsIsReplacedAlike) {
  RecordSource source;
  source.record.state = station::StationState::RUNNING;
  source.record.progress = "pose \xC3";
  source.record.label = "near.\xE9";
  source.record.message = "cut \xE2\x82";
  source.record.result_line = "kept in /st\xE9tion";
  source.record.result_run_dir = "/data/st\xE9tion/out/2026-01-01-120000";
  source.record.deploy_line = "upload from /st\xE9tion";
  source.capability_record.evidence = "no arm on /dev/tty\xE9";
  auto snapshot = read_station_snapshot(source);
  ASSERT_TRUE(snapshot);
  Lines out;
  AutorunProgress progress(out);
  progress.observe_snapshot(*snapshot);
  print_autorun_summary(out, *snapshot, "done");
  const std::vector<std::string> expected = {
      "[autorun] state: Calibrating (RUNNING)",
      "[autorun] progress: pose " + kU,
      "[autorun] current pose: near." + kU,
      "[autorun] message: cut " + kU,
      "[autorun] readout: (Arm readout unavailable: no arm on /dev/tty" + kU + ")",
      "[autorun] result: kept in /st" + kU + "tion",
      "[autorun] upload: upload from /st" + kU + "tion",
      "[autorun] summary: run dir=/data/st" + kU + "tion/out/2026-01-01-120000 package dir=/data/st" + kU +
          "tion/out/2026-01-01-120000/calib upload=done"};
  EXPECT_EQ(out.lines, expected);
}

// The ring of log lines is compared as the console shows it: a line whose bad bytes changed is the same
// line, and is not relayed again.
TEST(AutorunStationSnapshot, LinesThatDifferOnlyInBadBytesAreOneLine) {
  RecordSource source;
  source.capability_record.available = true;
  source.record.log = {"folder \xFF", "next"};
  Lines out;
  AutorunProgress progress(out);
  auto first = read_station_snapshot(source);
  ASSERT_TRUE(first);
  progress.observe_snapshot(*first);
  EXPECT_EQ(out.take(), (std::vector<std::string>{"folder " + kU, "next", "[autorun] state: Idle (IDLE)"}));
  source.record.log = {"folder \xFE", "next", "folder \xC0"};
  auto second = read_station_snapshot(source);
  ASSERT_TRUE(second);
  progress.observe_snapshot(*second);
  EXPECT_EQ(out.take(), (std::vector<std::string>{"folder " + kU}));
}

// A station whose run holds the arm and whose stop answers once it is let go (a stop that hangs on a
// dead link or a lock until then).
class HeldStopSource final : public station::source::StationSource {
 public:
  explicit HeldStopSource(std::shared_future<void> let_go) : let_go_(std::move(let_go)) {}

  std::shared_ptr<station::live_camera::StationCamera> camera() override { return nullptr; }
  StationSnapshot snapshot() override {
    StationSnapshot s;
    s.state = station::StationState::RUNNING;
    return s;
  }
  station::source::StationResult command(const station::source::StationRequest& request) override {
    return stub_.command(request);
  }
  station::Result<station::live_camera::PaneImage, station::StationCommandError> frame(
      station::live_camera::Pane pane) override {
    return stub_.frame(pane);
  }
  StationCapability capability() override { return {}; }
  station::Result<std::string, station::StationCommandError> probe_arm() override { return stub_.probe_arm(); }
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }
  station::source::RunStopReport stop_run(std::chrono::milliseconds) override {
    let_go_.wait();
    station::runs::RunStopped stopped;
    stopped.was_running = true;
    stopped.parked_by_stop = true;
    stopped.park = station::runs::ParkOutcome{};
    stopped.ended = true;
    station::source::StopReply reply;
    reply.note = "parked";
    return {station::source::StationReply(std::move(reply)), stopped};
  }

 private:
  std::shared_future<void> let_go_;
  station::source::StubStationSource stub_;
};

// The lines said, from whatever thread says them, and a wait for the n-th.
struct SaidLines {
  std::mutex mutex;
  std::condition_variable added;
  std::vector<std::string> lines;
  void add(const std::string& line) {
    {
      std::lock_guard held(mutex);
      lines.push_back(line);
    }
    added.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock held(mutex);
    added.wait_for(held, std::chrono::minutes(1), [&] { return lines.size() >= n; });
    return lines;
  }
};

// The station's part of the mode's way out is bounded as a whole: a stop that does not answer (on a run
// time-out nothing else bounds the mode's exit) leaves the exit to go on, as work still going (exit 8);
// one that answers in time gives what it left.
TEST(AutorunWayOut, TheStationsWindDownIsWaitedForWithinItsBound) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the stop answers" : "the stop hangs");
    std::promise<void> let_go;
    auto source = std::make_shared<HeldStopSource>(let_go.get_future().share());
    if (answers) let_go.set_value();
    auto said = std::make_shared<SaidLines>();
    const core::ShutdownOutcome left =
        wind_down_station_within(source, nullptr, answers ? std::chrono::minutes(1) : std::chrono::milliseconds(50),
                                 [said](const std::string& line) { said->add(line); });
    const std::string stopped = "[autorun] stopped the calibration run before exiting: parked";
    if (answers) {
      EXPECT_EQ(left, core::ShutdownOutcome::settled);
      EXPECT_EQ(said->wait_for(1), std::vector<std::string>{stopped});
      continue;
    }
    EXPECT_EQ(left, core::ShutdownOutcome::still_working);
    // Let go, the stop answers on its own thread; the test waits for its line before its state goes.
    let_go.set_value();
    EXPECT_EQ(said->wait_for(2),
              (std::vector<std::string>{"[autorun] the station's wind-down did not end within 50ms: exiting without it",
                                        stopped}));
  }
}

}  // namespace
}  // namespace orx::autorun
