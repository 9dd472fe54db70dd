// The unattended mode's sequence; see autorun_sequence.h.
#include "autorun/autorun_sequence.h"

#include <fmt/format.h>

#include "autorun/autorun_settings.h"
#include "base/exception_text.h"

namespace orx::autorun {

using json = nlohmann::json;
using Instant = AutorunPorts::Instant;
using Action = AutorunSnapshot::Action;

namespace {

const json* member(const json& object, std::string_view path) {
  const json* node = &object;
  while (!path.empty()) {
    const auto dot = path.find('.');
    if (!node->is_object()) return nullptr;
    auto it = node->find(std::string(path.substr(0, dot)));
    if (it == node->end()) return nullptr;
    node = &*it;
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return node;
}

std::string failure_text(const json& failure, const char* key) {
  if (!failure.is_object()) return {};
  auto it = failure.find(key);
  return it != failure.end() && it->is_string() ? it->get<std::string>() : std::string();
}

StationReplyError reply_error(const json& failure) {
  return StationReplyError{failure_text(failure, "code"), failure_text(failure, "error")};
}

// result.note, else result.line, else the compact JSON of result ("null" without one).
std::string reply_text(const json& reply) {
  const json* result = member(reply, "result");
  if (!result) return std::string("null");
  const json* note = member(*result, "note");
  if (note && note->is_string()) return note->get<std::string>();
  const json* line = member(*result, "line");
  if (line && line->is_string()) return line->get<std::string>();
  return result->dump(-1, ' ', false, json::error_handler_t::replace);
}

constexpr std::string_view kForeignException = "an exception that is not a standard error";

class Sequence {
 public:
  explicit Sequence(AutorunPorts& ports) : ports_(ports), out_(ports.console()), progress_(out_) {}

  int run() {
    say("[autorun] {}=1: temporary automation harness starting (a temporary tool, not a product feature)", kAutorunVar);
    if (int code = preconditions(); code >= 0) return code;
    auto serial = choose_camera();
    if (!serial) return exit_;
    if (ports_.stop_requested()) return stopped_before_run();
    // The run's time-out counts from the session's opening: a call that hangs there must not hold the
    // mode past it either.
    run_timeout_ = autorun_seconds_from(ports_.env(kTimeoutVar), kDefaultRunTimeoutS);
    run_deadline_ = deadline_after(ports_.now(), run_timeout_);
    if (int code = open_session(*serial); code >= 0) return code;
    auto final_snapshot = run_phase();
    if (!final_snapshot) return exit_;
    return verdict_and_deploy(*final_snapshot);
  }

  // The way out, whatever ended the sequence: the process is about to end, so the station is wound down
  // through its own call (a run still moving the arm is stopped, its stop parks the arm and writes the run
  // manifest; an upload still going gets its time for a verdict, then is ended), a stop during the upload
  // is judged by the verdict it reached, the recording is finished under its final name and the live
  // session ended. Answers what the way out left; `code` becomes the upload's after a stop during it.
  core::ShutdownOutcome wind_down(int& code) {
    core::ShutdownOutcome left = core::ShutdownOutcome::unsettled;
    try {
      left = ports_.wind_down_station();
    } catch (...) {
      // A station wind-down cut short may have left the run or the upload going; the rest still ends.
      harness_failed(base::exception_text(std::current_exception(), kForeignException));
    }
    if (upload_stopped_) code = upload_after_stop();
    finish_recording();
    end_live_session();
    return left;
  }

  // The way out, then the exit code decided from what it left, by the program's own rule: the arm not
  // returned or not confirmed, a run that did not end in time, an upload whose outcome is unknown give 8
  // whatever the sequence's code was, and the last line says so.
  int leave(int code) {
    core::ShutdownOutcome left = core::ShutdownOutcome::settled;
    try {
      left = wind_down(code);
    } catch (...) {
      // A way out cut short may have left the recording or the session as they were.
      left = core::ShutdownOutcome::unsettled;
      try {
        harness_failed(base::exception_text(std::current_exception(), kForeignException));
      } catch (...) {}
    }
    const int decided = core::exit_code(left, code);
    if (decided != code)
      say("[autorun] the way out left work unsettled (see above): exiting with code {}, not {}", decided, code);
    return decided;
  }

  void harness_failed(const std::string& why) {
    // An unattended rig waits for the exit code: a fault here must end the process, not leave it idle.
    say("[autorun] the automation harness failed: {} (exiting as a failure)", why);
  }

 private:
  int stopped_before_run() {
    say("[autorun] the program was told to stop before a run was started: exiting (exit code {})",
        static_cast<int>(kExitStopped));
    return kExitStopped;
  }

  // After a stop during the upload the way out has waited for its verdict: the station's state says which.
  int upload_after_stop() {
    auto fetched = fetch_station_snapshot(ports_, kStopSnapshotBound);
    if (fetched && *fetched) {
      progress_.observe_snapshot(**fetched);
      latest_ = std::move(**fetched);
      deploy_state_ = latest_.deploy_state;
      if (int code = upload_verdict(latest_); code >= 0) return code;
    }
    const std::string state = last_deploy_state();
    say("[autorun] the upload reached no verdict after the stop request: exiting with its last state \"{}\"", state);
    print_autorun_summary(out_, latest_, state);
    return kExitStopped;
  }

  // The exit code of an upload's verdict in `snapshot` with its lines; -1 without one.
  int upload_verdict(const AutorunSnapshot& snapshot) {
    if (snapshot.deploy_state == "done") {
      say("[autorun] upload verdict: {}", snapshot.deploy_line);
      print_autorun_summary(out_, snapshot, "done");
      return kExitUploaded;
    }
    if (snapshot.deploy_state == "failed") {
      say("[autorun] upload failed: {}", snapshot.deploy_line);
      print_autorun_summary(out_, snapshot, "failed");
      return kExitUploadFailed;
    }
    return -1;
  }

  void finish_recording() {
    const WindDownStep step = ports_.finish_recording(core::kRecordingFinishBound);
    if (step.end == WindDownStep::End::failed)
      say("[autorun] the running recording could not be finished: {}", step.error);
    else if (step.end == WindDownStep::End::timed_out)
      say("[autorun] the running recording could not be finished within {}: it stays a \".part\" file",
          format_autorun_duration(core::kRecordingFinishBound));
  }

  void end_live_session() {
    const WindDownStep step = ports_.end_live_session(core::kSessionEndBound);
    if (step.end == WindDownStep::End::failed)
      say("[autorun] the live session could not be ended: {}", step.error);
    else if (step.end == WindDownStep::End::timed_out)
      say("[autorun] the live session did not end within {}: exiting with it still open",
          format_autorun_duration(core::kSessionEndBound));
  }

  template <class... Args>
  void say(fmt::format_string<Args...> text, Args&&... args) {
    out_.line(fmt::format(text, std::forward<Args>(args)...));
  }

  int preconditions() {
    auto status = ports_.read_station();
    if (!status) {
      say("[autorun] the station source is not installed in managed state yet (app setup did not finish): exiting "
          "without doing anything");
      return kExitPrecondition;
    }
    if (status->reason)
      say("[autorun] station source: {} (reason: [{}] {})", status->kind, status->reason->code,
          status->reason->message);
    else
      say("[autorun] station source: {}", status->kind);
    if (status->kind != "station") {
      say("[autorun] the real station source is unavailable (it is a stub now): every command would be rejected, so "
          "exiting without opening a camera or moving the arm");
      return kExitPrecondition;
    }
    if (!ports_.native_state_present()) {
      say("[autorun] native state is not installed in managed state yet (app setup did not finish): exiting without "
          "doing anything");
      return kExitPrecondition;
    }
    return -1;
  }

  // The chosen camera's serial, with the streams in `choice_`; none with `exit_` set.
  std::optional<std::string> choose_camera() {
    exit_ = kExitPrecondition;
    auto cameras = ports_.enumerate_cameras();
    if (!cameras) {
      say("[autorun] camera enumeration failed: [{}] {} (exiting without touching a single device)",
          cameras.error().code, cameras.error().raw);
      return std::nullopt;
    }
    say("[autorun] camera candidates (same enumeration path as the \"devices\" page, {} total):",
        cameras->devices.size());
    if (cameras->devices.empty()) {
      say("[autorun] no camera was enumerated: not guessing a device, exiting");
      return std::nullopt;
    }
    std::size_t number = 0;
    for (const auto& device : cameras->devices) {
      auto yes = [&](std::uint64_t stream) {
        for (const auto& entry : cameras->profiles)
          if (preview_entry_matches(entry, device.serial, stream)) return "yes";
        return "no";
      };
      say("[autorun]   {}. serial={}  model={}", ++number, device.serial, device.model);
      say("[autorun]      USB={}  backend={}  control transport={}", device.usb_identity, device.backend,
          device.control_transport);
      say("[autorun]      previewable: depth(stream 1)={} left eye(stream 2)={} right eye(stream 3)={} "
          "pseudocolor(stream 4)={}",
          yes(1), yes(2), yes(3), yes(4));
    }

    const auto raw = ports_.env(kSerialVar);
    const auto serial = raw ? trim_unicode(*raw) : std::nullopt;
    if (!serial || serial->empty()) {
      say("[autorun] {} is not set: not guessing a serial number, exiting without opening any camera (exit code "
          "{}).",
          kSerialVar, static_cast<int>(kExitNoSerial));
      say("[autorun] pick one from the list above and run again, e.g.:");
      say("[autorun]   {}=1 {}=<serial from above> <this program>", kAutorunVar, kSerialVar);
      exit_ = kExitNoSerial;
      return std::nullopt;
    }
    bool listed = false;
    for (const auto& device : cameras->devices) listed = listed || device.serial == *serial;
    if (!listed) {
      say("[autorun] {}={} is not among the candidates above: not guessing, and not switching to another device (exit "
          "code {})",
          kSerialVar, *serial, static_cast<int>(kExitPrecondition));
      return std::nullopt;
    }

    auto choice = choose_autorun_streams(cameras->profiles, *serial, primary_candidates(ports_.env(kPrimaryStreamVar)));
    if (!choice) {
      say("[autorun] the profiles for {} are incomplete: {} (exiting without opening a single device)", *serial,
          choice.error());
      return std::nullopt;
    }
    choice_ = *choice;
    say("[autorun] selected {}: primary=stream {} profileIndex={} ({}), left profileIndex={} ({}), right "
        "profileIndex={} ({})",
        *serial, choice_.primary_stream_id, choice_.primary_profile_index, choice_.primary_description,
        choice_.left_profile_index, choice_.left_description, choice_.right_profile_index, choice_.right_description);
    return serial;
  }

  int open_session(const std::string& serial) {
    auto answered = ports_.open_live_session(serial, choice_, time_left(ports_.now(), run_deadline_));
    if (!answered) return run_timed_out();
    auto& session = *answered;
    if (!session) {
      say("[autorun] failed to open the strict frame-set session (same path as \"connect\" on the \"devices\" page): "
          "[{}] {}",
          session.error().code, session.error().raw);
      return kExitSessionFailed;
    }
    say("[autorun] strict frame-set session open: session={} (this is what the station view reads from)", *session);
    return -1;
  }

  // The snapshot that ends the run (the station idle again with its result, or ERROR); none with
  // `exit_` set.
  int run_timed_out() {
    say("[autorun] the whole run timed out ({}): exiting without finishing this run (exit code {})",
        format_autorun_duration(run_timeout_), static_cast<int>(kExitTimedOut));
    return kExitTimedOut;
  }

  std::optional<AutorunSnapshot> run_phase() {
    const Instant deadline = run_deadline_;
    bool sent = false;
    std::string last_notice;
    for (;;) {
      if (ports_.stop_requested()) {
        if (!sent) {
          exit_ = stopped_before_run();
          return std::nullopt;
        }
        say("[autorun] the program was told to stop during the run: stopping the run and exiting (exit code {})",
            static_cast<int>(kExitStopped));
        exit_ = kExitStopped;
        return std::nullopt;
      }
      if (ports_.now() >= deadline) break;
      auto fetched = fetch_station_snapshot(ports_, time_left(ports_.now(), deadline));
      if (!fetched) break;
      auto& snapshot = *fetched;
      if (!snapshot) {
        say("[autorun] failed to read the station snapshot: {} (exiting as a failure, not pretending success)",
            snapshot.error());
        exit_ = kExitRunFailed;
        return std::nullopt;
      }
      progress_.observe_snapshot(*snapshot);
      const Action action = snapshot->primary_action;
      const bool enabled = snapshot->primary_enabled;
      const std::string& state = snapshot->state;
      if (!sent) {
        if (action == Action::wait) {
          say("[autorun] the snapshot shows a run already in flight (primary.action=wait): observing only, not sending "
              "again");
          sent = true;
        } else if (enabled) {
          const std::string command(action_word(action));
          auto answered = send_station_command(ports_, command, time_left(ports_.now(), deadline));
          // Unanswered is not refused: a run may have started, and the way out stops it.
          if (!answered) break;
          auto& reply = *answered;
          if (!reply) {
            say("[autorun] sending \"{}\" was refused: {} (exiting as a failure)", command,
                describe_reply_error(reply.error()));
            exit_ = kExitRunFailed;
            return std::nullopt;
          }
          say("[autorun] sent \"{}\": {}", command, *reply);
          sent = true;
        } else {
          const std::string notice = fmt::format("{} (manual.released={} manual.pending={})", snapshot->message,
                                                 snapshot->manual_released, snapshot->manual_pending);
          if (notice != last_notice) {
            say("[autorun] the primary button is unavailable right now, waiting for it ({})", notice);
            last_notice = notice;
          }
        }
      } else if (action == Action::continue_run) {
        return std::move(*snapshot);
      } else if (state == "ERROR") {
        say("[autorun] station state is ERROR: stopping (not pretending this run succeeded)");
        return std::move(*snapshot);
      }
      ports_.sleep(kPollPeriod);
    }
    exit_ = run_timed_out();
    return std::nullopt;
  }

  int verdict_and_deploy(const AutorunSnapshot& final_snapshot) {
    say("[autorun] verdict for this run: {}", final_snapshot.result_line);
    if (!final_snapshot.result_ok) {
      print_autorun_summary(out_, final_snapshot, "not uploaded (this run failed)");
      return kExitRunFailed;
    }

    const Instant busy_deadline = ports_.now() + kDeployBusyWindow;
    std::optional<Instant> last_busy_notice;
    AutorunSnapshot latest = final_snapshot;
    std::string accepted;
    for (;;) {
      if (ports_.stop_requested()) {
        say("[autorun] the program was told to stop before the upload started: not uploading (exit code {})",
            static_cast<int>(kExitStopped));
        print_autorun_summary(out_, latest, "not uploaded (stopped)");
        return kExitStopped;
      }
      auto answered = send_station_command(ports_, "deploy", time_left(ports_.now(), busy_deadline));
      if (!answered) {
        // The upload may have started all the same: the way out waits for it and ends it through its owner.
        say("[autorun] the station did not answer \"deploy\" within {}: exiting without an upload verdict (exit code "
            "{})",
            format_autorun_duration({60, 0}), static_cast<int>(kExitTimedOut));
        print_autorun_summary(out_, latest, "unknown (no answer)");
        return kExitTimedOut;
      }
      auto& reply = *answered;
      if (reply) {
        accepted = std::move(*reply);
        break;
      }
      const Instant now = ports_.now();
      if (reply.error().code != "deploy_busy" || now >= busy_deadline) {
        say("[autorun] sending \"deploy\" was refused: {}", describe_reply_error(reply.error()));
        print_autorun_summary(out_, latest, "not uploaded (refused)");
        return kExitUploadFailed;
      }
      if (!last_busy_notice ||
          std::chrono::duration_cast<std::chrono::seconds>(now - *last_busy_notice) >= kBusyNoticeInterval) {
        say("[autorun] the upload is temporarily refused ({}): the run is still wrapping up, retrying every {}, "
            "waiting "
            "up to {}",
            describe_reply_error(reply.error()), format_autorun_duration({0, 500'000'000}),
            format_autorun_duration({60, 0}));
        last_busy_notice = now;
      }
      auto fetched = fetch_station_snapshot(ports_, time_left(ports_.now(), busy_deadline));
      if (!fetched) {
        say("[autorun] failed to read the station snapshot: it did not answer within {}",
            format_autorun_duration({60, 0}));
      } else if (auto& snapshot = *fetched) {
        progress_.observe_snapshot(*snapshot);
        latest = std::move(*snapshot);
      } else {
        say("[autorun] failed to read the station snapshot: {}", snapshot.error());
      }
      ports_.sleep(kPollPeriod);
    }

    say("[autorun] sent \"deploy\": {}", accepted);
    deploy_state_ = "deploying";
    latest_ = std::move(latest);
    const AutorunDuration timeout = autorun_seconds_from(ports_.env(kDeployTimeoutVar), kDefaultDeployTimeoutS);
    const Instant deadline = deadline_after(ports_.now(), timeout);
    for (;;) {
      auto fetched = fetch_station_snapshot(ports_, time_left(ports_.now(), deadline));
      // No answer in the time left: the same end as below, with the last state seen.
      if (!fetched) return upload_timed_out(timeout);
      auto& snapshot = *fetched;
      if (!snapshot) {
        deploy_state_.reset();
        say("[autorun] failed to read the station snapshot: {} (upload verdict unknown, exiting as a failure)",
            snapshot.error());
        return kExitUploadFailed;
      }
      progress_.observe_snapshot(*snapshot);
      latest_ = std::move(*snapshot);
      deploy_state_ = latest_.deploy_state;
      if (int code = upload_verdict(latest_); code >= 0) return code;
      // Cutting an upload short could leave the board between two calibrations: after a stop request the
      // way out gives it its time to reach a verdict, on its owner's signal, and ends it without one; the
      // verdict it reached then decides the code.
      if (ports_.stop_requested()) {
        say("[autorun] the program was told to stop while the upload runs: its verdict is waited for before "
            "exiting");
        upload_stopped_ = true;
        return kExitStopped;
      }
      if (ports_.now() >= deadline) return upload_timed_out(timeout);
      ports_.sleep(kPollPeriod);
    }
  }

  // The upload's last state as the console names it: the last snapshot's, "deploying" before one was read.
  std::string last_deploy_state() const { return deploy_state_.value_or("deploying"); }

  int upload_timed_out(const AutorunDuration& timeout) {
    const std::string state = last_deploy_state();
    say("[autorun] timed out waiting for the upload verdict ({}): exiting with the last state \"{}\" (exit code {})",
        format_autorun_duration(timeout), state, static_cast<int>(kExitTimedOut));
    print_autorun_summary(out_, latest_, state);
    return kExitTimedOut;
  }

  AutorunPorts& ports_;
  AutorunConsole& out_;
  AutorunProgress progress_;
  AutorunStreamChoice choice_;
  int exit_ = kExitPrecondition;
  AutorunDuration run_timeout_{};
  Instant run_deadline_{};
  bool upload_stopped_ = false;  // told to stop while the upload ran: its verdict decides the code
  // The upload's: the last snapshot read while it ran, and its deploy state (none: unreadable).
  AutorunSnapshot latest_;
  std::optional<std::string> deploy_state_;
};

}  // namespace

std::string describe_reply_error(const StationReplyError& e) {
  return fmt::format("[{}] {}", e.code, e.error);
}

Instant deadline_after(Instant now, const AutorunDuration& duration) {
  using Rep = Instant::duration::rep;
  using Period = Instant::duration::period;
  static_assert(Period::num == 1 && Period::den == 1'000'000'000, "the steady clock counts nanoseconds");
  const Rep room = Instant::max().time_since_epoch().count() - now.time_since_epoch().count();
  const unsigned __int128 wanted = static_cast<unsigned __int128>(duration.seconds) * 1'000'000'000u + duration.nanos;
  if (room <= 0 || wanted >= static_cast<unsigned __int128>(room)) return Instant::max();
  return now + Instant::duration(static_cast<Rep>(wanted));
}

std::chrono::milliseconds time_left(Instant now, Instant deadline) {
  if (deadline <= now) return std::chrono::milliseconds(0);
  const auto left = deadline - now;
  if (left >= kLongestWait) return kLongestWait;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::optional<base::Result<AutorunSnapshot, std::string>> fetch_station_snapshot(AutorunPorts& ports,
                                                                                 std::chrono::milliseconds bound) {
  auto answered = ports.station_snapshot(bound);
  if (!answered) return std::nullopt;
  auto& snapshot = *answered;
  if (snapshot) return base::Result<AutorunSnapshot, std::string>(std::move(*snapshot));
  return base::Result<AutorunSnapshot, std::string>(
      base::fail(fmt::format("the station snapshot was refused: [{}] {}", failure_text(snapshot.error(), "code"),
                             failure_text(snapshot.error(), "error"))));
}

std::optional<base::Result<std::string, StationReplyError>> send_station_command(AutorunPorts& ports,
                                                                                 const std::string& name,
                                                                                 std::chrono::milliseconds bound) {
  auto answered = ports.station_command(name, bound);
  if (!answered) return std::nullopt;
  auto& reply = *answered;
  if (!reply) return base::Result<std::string, StationReplyError>(base::fail(reply_error(reply.error())));
  return base::Result<std::string, StationReplyError>(reply_text(*reply));
}

int autorun_main(AutorunPorts& ports) {
  Sequence sequence(ports);
  int code = kExitRunFailed;
  // Whatever the sequence throws, the way out still runs: a run left moving the arm must be stopped.
  try {
    code = sequence.run();
  } catch (...) {
    sequence.harness_failed(base::exception_text(std::current_exception(), kForeignException));
  }
  return sequence.leave(code);
}

}  // namespace orx::autorun
