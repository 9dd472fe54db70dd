// What the program's wind-down makes of a station whose stop answers in each of the ways it can: the
// report behind the exit code and the line on the console, against a scripted source (the stop's reply
// and the snapshots before and after it are given), so that the cases a real run reaches only after
// the arm's 20 s time-out or the stop's 20 s wait are cheap to show.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "station/ipc/station_shutdown.h"

namespace orx::station::source {
namespace {

using RunEnd = ipc::StationWindDown::Run;
using UploadEnd = ipc::StationWindDown::Upload;

StationSnapshot snapshot_of(StationState state, PrimaryAction primary_action,
                            DeployState deploy_state = DeployState::idle) {
  StationSnapshot s;
  s.state = state;
  s.primary_action = primary_action;
  s.deploy_state = deploy_state;
  s.deploy_line = "copying the package";
  return s;
}

// The snapshot `before`, then `after`; the stop answers `reply`, or never (until the source is released)
// when there is none.
class ScriptedStopSource final : public StationSource {
 public:
  ScriptedStopSource(StationSnapshot before, StationSnapshot after, std::optional<StationResult> reply)
      : before_(std::move(before)), after_(std::move(after)), reply_(std::move(reply)) {}

  void release() {
    std::lock_guard held(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::shared_ptr<live_camera::StationCamera> camera() override { return nullptr; }
  // The wind-down reads the snapshot once before it stops and again once the stop answered or its
  // bound passed: by call, not by the stop's own thread, which may not have begun yet.
  StationSnapshot snapshot() override {
    std::lock_guard held(mutex_);
    return snapshots_++ == 0 ? before_ : after_;
  }
  StationResult command(const StationRequest& request) override {
    EXPECT_TRUE(std::holds_alternative<StopRequest>(request));
    std::unique_lock held(mutex_);
    if (!reply_) changed_.wait(held, [&] { return released_; });
    return reply_ ? *reply_ : StationResult(StationReply(StopReply{}));
  }
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane) override {
    return fail(StationCommandError::make("no_frame", "none"));
  }
  StationCapability capability() override { return {}; }
  Result<std::string, StationCommandError> probe_arm() override { return std::string(); }
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }

 private:
  StationSnapshot before_, after_;
  std::optional<StationResult> reply_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int snapshots_ = 0;
  bool released_ = false;
};

StationResult stopped_reply(const char* note, bool park_confirmed = true) {
  StopReply r;
  r.stopped = true;
  r.parked_by_stop = true;
  r.cancelled = true;
  r.note = note;
  r.park_confirmed = park_confirmed;
  return StationReply(std::move(r));
}

TEST(StationWindDownReport, EachWayAStopCanEndGivesItsLineAndItsReport) {
  // What the exit makes of the report: all ended cleanly, something unsettled (exit code 8), or station
  // work still going (exit code 8 without the normal tear-down).
  enum class Exit { settled, unsettled, work_going };
  struct Case {
    const char* name;
    StationSnapshot before, after;
    std::optional<StationResult> reply;
    RunEnd run;
    UploadEnd upload;
    Exit exit;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"nothing_going",
       snapshot_of(StationState::IDLE, PrimaryAction::start),
       snapshot_of(StationState::IDLE, PrimaryAction::start),
       std::nullopt,
       RunEnd::none,
       UploadEnd::none,
       Exit::settled,
       {}},
      {"stopped_and_parked",
       snapshot_of(StationState::COMPUTING, PrimaryAction::wait),
       snapshot_of(StationState::IDLE, PrimaryAction::next_unit),
       stopped_reply("parked"),
       RunEnd::parked,
       UploadEnd::none,
       Exit::settled,
       {"[station] stopped the calibration run before exiting: parked"}},
      // The stop's wait passed: it wrote the run's manifest as cancelled and the arm is parked, but the run
      // still computes.
      {"the_computation_outlasts_the_stop",
       snapshot_of(StationState::COMPUTING, PrimaryAction::wait),
       snapshot_of(StationState::IDLE, PrimaryAction::wait),
       stopped_reply("cancelled"),
       RunEnd::not_ended,
       UploadEnd::none,
       Exit::work_going,
       {"[station] stopped the calibration run before exiting: cancelled"}},
      // The arm was sent to the safe pose but could not confirm it: not a settled stop.
      {"the_park_unconfirmed",
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       snapshot_of(StationState::IDLE, PrimaryAction::next_unit),
       stopped_reply("sent back, not confirmed", false),
       RunEnd::park_unconfirmed,
       UploadEnd::none,
       Exit::unsettled,
       {"[station] stopped the calibration run before exiting: sent back, not confirmed"}},
      // The stop could not reach the arm (the run's move does not end): the run still goes.
      {"the_arm_stuck_in_a_move",
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       StationResult(fail(StationCommandError::make("arm_busy", "cannot park the arm right now"))),
       RunEnd::not_ended,
       UploadEnd::none,
       Exit::work_going,
       {"[station] stopping the calibration run before exiting was refused: cannot park the arm right now"}},
      {"the_park_failed",
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       snapshot_of(StationState::IDLE, PrimaryAction::next_unit),
       StationResult(fail(StationCommandError::make("serial_io", "arm serial I/O failed: the port is gone"))),
       RunEnd::not_parked,
       UploadEnd::none,
       Exit::unsettled,
       {"[station] stopping the calibration run before exiting was refused: arm serial I/O failed: the port is "
        "gone"}},
      {"no_answer_with_the_arm_still_the_runs",
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       snapshot_of(StationState::RUNNING, PrimaryAction::wait),
       std::nullopt,
       RunEnd::not_ended,
       UploadEnd::none,
       Exit::work_going,
       {"[station] the calibration run did not stop within 0.01s: exiting with the arm where the run left it"}},
      {"no_answer_after_the_park",
       snapshot_of(StationState::COMPUTING, PrimaryAction::wait),
       snapshot_of(StationState::IDLE, PrimaryAction::wait),
       std::nullopt,
       RunEnd::not_ended,
       UploadEnd::none,
       Exit::work_going,
       {"[station] the calibration run did not end within 0.01s: the stop has taken the arm back to the safe pose "
        "(see the station log), exiting while the run still computes"}},
      {"an_upload_without_a_verdict",
       snapshot_of(StationState::IDLE, PrimaryAction::next_unit, DeployState::deploying),
       snapshot_of(StationState::IDLE, PrimaryAction::next_unit, DeployState::deploying),
       std::nullopt,
       RunEnd::none,
       UploadEnd::unknown,
       Exit::work_going,
       {"[station] a board upload is running: waiting up to 0.01s for its verdict before exiting",
        "[station] the board upload was still running at exit (\"copying the package\"): its outcome on the board is "
        "unknown, check the board before uploading again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedStopSource>(c.before, c.after, c.reply);
    ipc::StationShutdownBounds bounds;
    if (!c.reply) bounds.run_stop = std::chrono::milliseconds(10);
    bounds.upload_verdict = std::chrono::milliseconds(10);
    bounds.upload_poll = std::chrono::milliseconds(1);
    std::vector<std::string> said;
    const ipc::StationWindDown did = ipc::wind_down_station(
        source, [&](const std::string& line) { said.push_back(line); }, bounds);
    source->release();  // a stop left waiting answers now
    EXPECT_EQ(did.run, c.run);
    EXPECT_EQ(did.upload, c.upload);
    EXPECT_EQ(did.clean(), c.exit == Exit::settled);
    EXPECT_EQ(did.work_going(), c.exit == Exit::work_going);
    EXPECT_EQ(said, c.said);
  }
}

}  // namespace
}  // namespace orx::station::source
