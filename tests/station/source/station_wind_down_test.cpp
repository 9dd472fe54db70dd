// What the wind-down (the program's and the unattended mode's) makes of a station whose stop ends in each
// of the ways it can: the report behind the exit code and the line on the console, against a scripted
// source (what the stop did and the snapshots before and after it are given), so that the cases a real
// run reaches only after the arm's 20 s time-out or the stop's 20 s wait are cheap to show; and the
// upload, waited for through its owner.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "station/ipc/station_shutdown.h"

namespace orx::station::source {
namespace {

using core::ShutdownOutcome;
using UploadEnd = board::UploadWindDown::Outcome;

StationSnapshot snapshot_of(StationState state, PrimaryAction primary_action,
                            DeployState deploy_state = DeployState::idle) {
  StationSnapshot s;
  s.state = state;
  s.primary_action = primary_action;
  s.deploy_state = deploy_state;
  s.deploy_line = "copying the package";
  return s;
}

// The snapshot `before`, then `after`; the stop answers `report` at once (the station's own stop is
// bounded by itself).
class ScriptedStopSource final : public StationSource {
 public:
  ScriptedStopSource(StationSnapshot before, StationSnapshot after, std::function<RunStopReport()> report)
      : before_(std::move(before)), after_(std::move(after)), report_(std::move(report)) {}

  std::shared_ptr<live_camera::StationCamera> camera() override { return nullptr; }
  StationSnapshot snapshot() override {
    std::lock_guard held(mutex_);
    return snapshots_++ == 0 ? before_ : after_;
  }
  StationResult command(const StationRequest&) override {
    ADD_FAILURE() << "the wind-down went through the command path";
    return fail(StationCommandError::make("unexpected", "unexpected"));
  }
  RunStopReport stop_run(std::chrono::milliseconds) override {
    if (!report_) {
      ADD_FAILURE() << "a stop with no run going";
      return {StationReply(StopReply{}), std::nullopt};
    }
    return report_();
  }
  std::chrono::milliseconds run_stop_bound() override { return std::chrono::milliseconds(70'000); }
  Result<live_camera::PaneImage, StationCommandError> frame(live_camera::Pane) override {
    return fail(StationCommandError::make("no_frame", "none"));
  }
  StationCapability capability() override { return {}; }
  Result<std::string, StationCommandError> probe_arm() override { return std::string(); }
  std::optional<std::filesystem::path> config_path() override { return std::nullopt; }

 private:
  StationSnapshot before_, after_;
  std::function<RunStopReport()> report_;
  std::mutex mutex_;
  int snapshots_ = 0;
};

// What a stop did: the run stopped by this stop's park (`park`; none: nobody had parked), ended within
// the stop's bound or not.
runs::RunStopped stopped_run(std::optional<runs::ParkOutcome> park, bool ended = true, bool arm_stuck = false) {
  runs::RunStopped s;
  s.was_running = true;
  s.parked_by_stop = park.has_value();
  s.arm_stuck = arm_stuck;
  s.park = std::move(park);
  s.ended = ended;
  return s;
}

std::function<RunStopReport()> answered(const char* note, runs::RunStopped stopped) {
  return [note, stopped] {
    StopReply r;
    r.stopped = true;
    r.parked_by_stop = stopped.parked_by_stop;
    r.cancelled = true;
    r.note = note;
    r.park_confirmed = stopped.park && stopped.park->confirmed();
    return RunStopReport{StationReply(std::move(r)), stopped};
  };
}

std::function<RunStopReport()> failed(StationCommandError error, runs::RunStopped stopped) {
  return [error, stopped] { return RunStopReport{StationResult(fail(error)), stopped}; };
}

const runs::ParkOutcome kParked{};
const runs::ParkOutcome kCacheCannotConfirm{std::string("the controller's position cache did not refresh"),
                                            std::nullopt};
const runs::ParkOutcome kNoAnswer{std::nullopt, StationError::park_unconfirmed("the arm did not answer")};
const runs::ParkOutcome kNotSent{std::nullopt, StationError::internal("the port is gone")};

// Every line about the arm comes from the park's outcome: a park the arm did not confirm is never said to
// have taken the arm back, nor a stop that parked to have been refused.
TEST(StationWindDownReport, EachWayAStopCanEndGivesItsLineAndItsReport) {
  // What the exit makes of it: all ended cleanly, something unsettled (exit code 8), or station work
  // still going (exit code 8 without the normal tear-down).
  const StationSnapshot running = snapshot_of(StationState::RUNNING, PrimaryAction::wait);
  const StationSnapshot computing = snapshot_of(StationState::COMPUTING, PrimaryAction::wait);
  const StationSnapshot idle = snapshot_of(StationState::IDLE, PrimaryAction::next_unit);
  struct Case {
    const char* name;
    StationSnapshot before;
    std::function<RunStopReport()> stop;
    ShutdownOutcome exit;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"nothing_going", snapshot_of(StationState::IDLE, PrimaryAction::start), {}, ShutdownOutcome::settled, {}},
      {"stopped_and_parked",
       computing,
       answered("parked", stopped_run(kParked)),
       ShutdownOutcome::settled,
       {"[station] stopped the calibration run before exiting: parked"}},
      // The stop's note says in words that the arm cannot confirm the safe pose.
      {"the_park_unconfirmed_by_the_cache",
       running,
       answered("sent back, not confirmed", stopped_run(kCacheCannotConfirm)),
       ShutdownOutcome::unsettled,
       {"[station] stopped the calibration run before exiting: sent back, not confirmed"}},
      // Sent, but the arm did not answer: parked as far as the stop could, not confirmed, and not refused.
      {"the_park_sent_to_an_arm_that_does_not_answer",
       running,
       failed(StationCommandError::make("arm_park_unconfirmed", "not confirmed"), stopped_run(kNoAnswer)),
       ShutdownOutcome::unsettled,
       {"[station] stopped the calibration run before exiting, but the arm was not confirmed in the safe pose: the "
        "arm was sent back to the safe pose but did not confirm that it got there: the arm did not answer; confirm "
        "the arm's pose by hand before operating it"}},
      {"the_park_not_sent",
       running,
       failed(StationCommandError::make("station_internal", "the port is gone"), stopped_run(kNotSent)),
       ShutdownOutcome::unsettled,
       {"[station] stopped the calibration run before exiting, but the arm was not returned to the safe pose: "
        "internal invariant broken: the port is gone (no guessing, no continuing; please report this error as-is); "
        "confirm the arm's pose by hand before operating it"}},
      // The stop's wait passed: it wrote the run's manifest as cancelled, but the run still computes.
      {"the_computation_outlasts_the_stop",
       computing,
       answered("cancelled", stopped_run(kParked, false)),
       ShutdownOutcome::still_working,
       {"[station] the calibration run did not end within 70s: the stop has taken the arm back to the safe pose, "
        "exiting while the run still computes"}},
      {"the_computation_outlasts_a_park_not_confirmed",
       computing,
       answered("cancelled", stopped_run(kCacheCannotConfirm, false)),
       ShutdownOutcome::still_working,
       {"[station] the calibration run did not end within 70s: the stop sent the arm back to the safe pose, but the "
        "arm did not confirm it (the controller's position cache did not refresh), exiting while the run still "
        "computes"}},
      // The run's own wrap-up had not parked when the stop gave up waiting.
      {"the_wrap_up_not_parked_in_time",
       computing,
       answered("cancelled", stopped_run(std::nullopt, false)),
       ShutdownOutcome::still_working,
       {"[station] the calibration run did not end within 70s: the arm was not returned to the safe pose (the run's "
        "own wrap-up had not returned the arm to the safe pose when the stop gave up waiting), exiting while the run "
        "still computes"}},
      // The stop could not reach the arm (the run's move does not end): the run still goes.
      {"the_arm_stuck_in_a_move",
       running,
       failed(StationCommandError::make("arm_busy", "cannot park the arm right now"),
              stopped_run(std::nullopt, false, true)),
       ShutdownOutcome::still_working,
       {"[station] the calibration run did not stop within 70s: exiting with the arm where the run left it"}},
      {"the_stop_itself_fails",
       running,
       []() -> RunStopReport { throw std::runtime_error("out of threads"); },
       ShutdownOutcome::unsettled,
       {"[station] stopping the calibration run before exiting was refused: [station_command_task_failed] out of "
        "threads"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedStopSource>(c.before, idle, c.stop);
    std::vector<std::string> said;
    const ipc::StationWindDown did =
        ipc::wind_down_station(source, [&](const std::string& line) { said.push_back(line); });
    // A stop is made only of a run the station holds.
    EXPECT_EQ(did.run.has_value(), static_cast<bool>(c.stop));
    EXPECT_EQ(did.upload.outcome, UploadEnd::none);
    EXPECT_EQ(ipc::shutdown_outcome(did), c.exit);
    EXPECT_EQ(said, c.said);
  }
}

// Whether an upload runs is its owner's to say, and its end is waited for on the owner's own signal. The
// lines name the upload that ran and give its own verdict, never an earlier upload's: here a station deploy
// ended well before a USB-link upload that is still running at exit. An upload whose verdict leaves the
// board open, or that had to be ended, is unknown (exit 8), but once its thread is joined it is no work
// going on (the normal tear-down runs); only one whose thread did not end is.
TEST(StationWindDownReport, TheUploadThatRanIsWaitedForAndNamed) {
  const StationSnapshot idle = snapshot_of(StationState::IDLE, PrimaryAction::next_unit);
  StationSnapshot deploy_done = idle;
  deploy_done.deploy_state = DeployState::done;
  deploy_done.deploy_line = "uploaded to the board and loaded: root@127.0.0.1 is running the new calibration";
  using Verdict = board::UploadVerdict;
  enum class Ends { during_the_wait, when_ended, never };
  struct Case {
    const char* name;
    Ends ends;
    Verdict verdict;
    std::string line;
    UploadEnd upload;
    ShutdownOutcome exit;
    std::vector<std::string> said;
  };
  const std::string running =
      "[station] the USB-link upload_calibration_package to root@127.0.0.1 is running: "
      "waiting up to 300s for its verdict before exiting";
  const std::string short_wait =
      "[station] the USB-link upload_calibration_package to root@127.0.0.1 is running: "
      "waiting up to 0.01s for its verdict before exiting";
  const std::string at_exit =
      "[station] the USB-link upload_calibration_package to root@127.0.0.1 was still running at exit (\"copying\"): "
      "its outcome on the board is unknown, check the board before uploading again";
  const Case cases[] = {
      {"its verdict, done",
       Ends::during_the_wait,
       Verdict::done,
       "calibration files uploaded",
       UploadEnd::settled,
       ShutdownOutcome::settled,
       {running,
        "[station] the USB-link upload_calibration_package to root@127.0.0.1 ended (done): calibration files "
        "uploaded"}},
      {"its verdict, failed",
       Ends::during_the_wait,
       Verdict::failed,
       "failed to back up the board's calibration",
       UploadEnd::settled,
       ShutdownOutcome::settled,
       {running,
        "[station] the USB-link upload_calibration_package to root@127.0.0.1 ended (failed): failed to back "
        "up the board's calibration"}},
      {"a verdict that leaves the board open",
       Ends::during_the_wait,
       Verdict::unknown,
       "restarting the service failed; the restart may still take effect on the board",
       UploadEnd::unknown,
       ShutdownOutcome::unsettled,
       {running,
        "[station] the USB-link upload_calibration_package to root@127.0.0.1 ended (outcome unknown): "
        "restarting the service failed; the restart may still take effect on the board"}},
      {"no verdict in time, ended and joined",
       Ends::when_ended,
       Verdict::failed,
       "failed to upload: cut short",
       UploadEnd::unknown,
       ShutdownOutcome::unsettled,
       {short_wait, at_exit,
        "[station] the USB-link upload_calibration_package to root@127.0.0.1 ended (failed): failed to upload: cut "
        "short"}},
      {"a thread that does not end",
       Ends::never,
       Verdict::failed,
       "",
       UploadEnd::still_running,
       ShutdownOutcome::still_working,
       {short_wait, at_exit, "[station] the upload did not end within 0.01s: exiting without it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<ScriptedStopSource>(deploy_done, deploy_done, nullptr);
    std::promise<void> let_go;
    auto go = let_go.get_future();
    // Declared after what its thread uses: it joins that thread first when it goes.
    board::BoardUpload owner;
    // An earlier deploy that went well: its words must not stand for the upload below.
    const auto deploy = owner.begin(board::UploadUser::station_deploy, board::UploadTask::upload, "root@127.0.0.1",
                                    "Uploading calibration to the board...");
    ASSERT_TRUE(deploy);
    owner.finish(*deploy, {Verdict::done, deploy_done.deploy_line, {}, {}, true, {}});
    const auto number =
        owner.begin(board::UploadUser::usb_link, board::UploadTask::upload, "root@127.0.0.1", "copying");
    ASSERT_TRUE(number);
    owner.start(*number, [&go, &c] {
      go.wait();
      return board::UploadEnding{c.verdict, c.line, {}, {}, false, {}};
    });
    ipc::StationShutdownBounds bounds;
    // Guards only: the owner's signal ends each wait that is meant to end.
    bounds.upload_verdict = c.ends == Ends::during_the_wait ? std::chrono::minutes(5) : std::chrono::milliseconds(10);
    bounds.upload_end = c.ends == Ends::when_ended ? std::chrono::minutes(5) : std::chrono::milliseconds(10);
    std::vector<std::string> said;
    bool released = false;
    const ipc::StationWindDown did = ipc::wind_down_station(
        source,
        [&](const std::string& line) {
          said.push_back(line);
          const bool now =
              (c.ends == Ends::during_the_wait && said.size() == 1) || (c.ends == Ends::when_ended && said.size() == 2);
          if (now && !released) {
            released = true;
            let_go.set_value();
          }
        },
        bounds, &owner);
    if (!released) let_go.set_value();  // the owner joins its thread when it goes
    EXPECT_EQ(did.upload.outcome, c.upload);
    EXPECT_EQ(ipc::shutdown_outcome(did), c.exit);
    EXPECT_EQ(said, c.said);
  }
}

// What ending an upload through its owner says, the same for both ways out.
TEST(StationWindDownReport, WhatEndingAnUploadDidIsNamed) {
  const std::string folder = "/opt/dravolune-q218/current/data/.deploy-20250101-120000";
  struct Case {
    const char* name;
    board::BoardUpload::Ending ending;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing of it was running any more", {}, {}},
      {"its command ended and its folder removed",
       {true, true, 1, {{"root@127.0.0.1", folder, ""}}, {}},
       {"ended the upload's ssh/scp commands still running on this computer (1)",
        "removed the upload's staging folder " + folder + " from the board (root@127.0.0.1)"}},
      {"its folder could not be removed",
       {true, true, 2, {}, {{"root@127.0.0.1", folder, "removing it failed: returned 255"}}},
       {"ended the upload's ssh/scp commands still running on this computer (2)",
        "the upload's staging folder " + folder +
            " is left on the board (root@127.0.0.1): removing it failed: returned 255; remove it by hand"}},
      {"its swap was cut short",
       {true, true, 1, {}, {{"root@127.0.0.1", folder, "its swap into the data folder was cut short", true}}},
       {"ended the upload's ssh/scp commands still running on this computer (1)",
        "the upload's staging folder " + folder +
            " is left on the board (root@127.0.0.1): its swap into the data folder was cut short"}},
      {"it did not end in time",
       {true, false, 1, {}, {{"root@127.0.0.1", folder, "the upload did not end in time"}}},
       {"ended the upload's ssh/scp commands still running on this computer (1)",
        "the upload did not end within 20s: exiting without it",
        "the upload's staging folder " + folder +
            " is left on the board (root@127.0.0.1): the upload did not end in time; remove it by hand"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(board::upload_ending_lines(c.ending, std::chrono::seconds(20)), c.lines);
  }
}

}  // namespace
}  // namespace orx::station::source
