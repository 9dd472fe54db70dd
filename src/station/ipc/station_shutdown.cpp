// The station's part of the tear-down; see station_shutdown.h.
#include "station/ipc/station_shutdown.h"

#include <fmt/format.h>

#include <future>
#include <memory>
#include <thread>

#include "base/exception_text.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_views.h"

namespace orx::station::ipc {
namespace {

using json = nlohmann::json;

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{}s", d.count() / 1000.0);
}

std::string reply_note(const json& reply) {
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return reply.dump();
  const auto note = result->find("note");
  return note != result->end() && note->is_string() ? note->get<std::string>() : result->dump();
}

// The run holds the arm while it moves and while it computes, until a park hands it back.
bool arm_held_by_run(const source::StationSnapshot& snapshot) {
  return snapshot.state == StationState::RUNNING || snapshot.state == StationState::COMPUTING;
}

// The run itself goes on (the primary action waits) after a stop parked the arm, until its computation ends.
bool run_still_going(const source::StationSnapshot& snapshot) {
  return snapshot.primary_action == source::PrimaryAction::wait;
}

// Ends the upload through its owner, so that none of its ssh/scp outlives the program in its own process
// group, and says what was ended and what is left on the board.
void end_upload(source::BoardUpload& upload, std::chrono::milliseconds bound,
                const std::function<void(const std::string&)>& say) {
  const source::BoardUpload::Ending ending = upload.end(bound);
  if (ending.ended_commands > 0)
    say(fmt::format("[station] ended the upload's ssh/scp commands still running on this computer ({})",
                    ending.ended_commands));
  if (!ending.ended)
    say(fmt::format("[station] the upload did not end within {}: exiting without it", seconds_text(bound)));
  for (const auto& f : ending.removed)
    say(fmt::format("[station] removed the upload's staging folder {} from the board ({})", f.folder, f.target));
  for (const auto& f : ending.left)
    say(fmt::format("[station] the upload's staging folder {} is left on the board ({}): {}; remove it by hand",
                    f.folder, f.target, f.problem));
}

}  // namespace

StationWindDown wind_down_station(const std::shared_ptr<station::source::StationSource>& source,
                                  const std::function<void(const std::string&)>& say,
                                  const StationShutdownBounds& bounds, source::BoardUpload* upload) {
  StationWindDown did;
  // Either way the stop parks the arm and waits for the run's manifest (the computation is never cut
  // short, but the stop's own wait is bounded).
  if (arm_held_by_run(source->snapshot())) {
    // The stop's bound comes from the arm's configured time-out: a fixed one would give up on a park
    // that is still on its way.
    const std::chrono::milliseconds run_stop = bounds.run_stop.value_or(source->run_stop_bound() + kStopReplyMargin);
    auto answered = std::make_shared<std::promise<Result<json, json>>>();
    auto answer = answered->get_future();
    std::thread([answered, source] {
      try {
        answered->set_value(run_station_command("stop", json::object(), *source));
      } catch (...) {
        try {
          answered->set_value(
              fail(task_failure_reply("station_command", base::exception_text(std::current_exception()))));
        } catch (...) {
          // Out of memory while reporting: the wind-down's bound still ends the wait.
        }
      }
    }).detach();
    if (answer.wait_for(run_stop) != std::future_status::ready) {
      // The stop may already have handed the arm back (its park came first): then the arm is not where
      // the run left it, and saying so would send the operator to the wrong arm.
      if (arm_held_by_run(source->snapshot()))
        say(
            fmt::format("[station] the calibration run did not stop within {}: exiting with the arm where the run "
                        "left it",
                        seconds_text(run_stop)));
      else
        say(
            fmt::format("[station] the calibration run did not end within {}: the stop has taken the arm back to "
                        "the safe pose (see the station log), exiting while the run still computes",
                        seconds_text(run_stop)));
      did.run = StationWindDown::Run::not_ended;
    } else if (auto reply = answer.get(); reply) {
      say(fmt::format("[station] stopped the calibration run before exiting: {}", reply_note(*reply)));
      // A stop whose own wait passed during the computation answers with the run still computing (its
      // manifest written as cancelled); one that found the run already over stopped nothing.
      const json& stopped = (*reply)["result"];
      if (run_still_going(source->snapshot()))
        did.run = StationWindDown::Run::not_ended;
      else if (stopped.is_object() && stopped.value("stopped", false))
        did.run = stopped.value("park_confirmed", false) ? StationWindDown::Run::parked
                                                         : StationWindDown::Run::park_unconfirmed;
    } else {
      say(fmt::format("[station] stopping the calibration run before exiting was refused: {}",
                      reply.error().value("error", reply.error().dump())));
      // A stop that could not reach the arm leaves the run going (stuck in its move).
      did.run =
          run_still_going(source->snapshot()) ? StationWindDown::Run::not_ended : StationWindDown::Run::not_parked;
    }
  }
  // An upload of an earlier source (before a configuration switch) shows only in its owner.
  auto deploying = [&](const source::StationSnapshot& now) {
    return now.deploy_state == source::DeployState::deploying || (upload && upload->busy());
  };
  if (!deploying(source->snapshot())) return did;
  // Cutting an upload short could leave the board between two calibrations: it gets a while to end.
  say(fmt::format("[station] a board upload is running: waiting up to {} for its verdict before exiting",
                  seconds_text(bounds.upload_verdict)));
  const auto deadline = std::chrono::steady_clock::now() + bounds.upload_verdict;
  for (;;) {
    const auto now = source->snapshot();
    if (!deploying(now)) {
      say(fmt::format("[station] the board upload ended ({}): {}", deploy_state_word(now.deploy_state),
                      now.deploy_line));
      did.upload = StationWindDown::Upload::ended;
      return did;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      say(
          fmt::format("[station] the board upload was still running at exit (\"{}\"): its outcome on the board is "
                      "unknown, check the board before uploading again",
                      now.deploy_line));
      did.upload = StationWindDown::Upload::unknown;
      if (upload) end_upload(*upload, bounds.upload_end, say);
      return did;
    }
    std::this_thread::sleep_for(bounds.upload_poll);
  }
}

}  // namespace orx::station::ipc
