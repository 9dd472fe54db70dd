// The unattended mode's ports on the running application; see autorun_app.h.
#include "autorun/autorun_app.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "autorun/autorun_bounded.h"
#include "base/exception_text.h"
#include "autorun/autorun_sequence.h"
#include "core/native_state.h"
#include "device_commands/device_enumeration.h"
#include "base/utf8.h"
#include "station/ipc/station_bodies.h"
#include "station/ipc/station_shutdown.h"
#include "station/ipc/station_views.h"
#include "station/source/station_runtime.h"
#include "station/source/station_services.h"

namespace orx::autorun {
namespace {

using json = nlohmann::json;

class StdoutConsole final : public AutorunConsole {
 public:
  void line(std::string_view text) override {
    // One write per line under the stream's lock, flushed at once so that a log file follows live. A
    // reader that went away is no reason to stop: the write error is dropped (SIGPIPE is ignored) and
    // the exit code stays the mode's.
    std::string whole(text);
    whole.push_back('\n');
    flockfile(stdout);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    clearerr(stdout);
    funlockfile(stdout);
  }
};

// The program's request that the mode wind down (a stop signal, the window closed).
class StopRequest {
 public:
  void raise() {
    {
      std::lock_guard held(mutex_);
      raised_ = true;
    }
    changed_.notify_all();
  }
  bool raised() {
    std::lock_guard held(mutex_);
    return raised_;
  }
  // A pause of `period`; the first one after the request ends at once, later ones pause again, so that
  // the mode's waiting loops notice the request without spinning.
  void pause(std::chrono::milliseconds period) {
    std::unique_lock held(mutex_);
    changed_.wait_for(held, period, [this] { return raised_ && !cut_; });
    if (raised_) cut_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
  bool cut_ = false;
};

// One line of the mode on standard output.
void say_line(std::string_view text) {
  StdoutConsole().line(text);
}

StopRequest& stop_request() {
  static StopRequest request;
  return request;
}

// Beyond the bounded waits of its way out: room for the mode to notice the request and for its steps
// between those waits. Past the whole of it the mode's thread is stuck.
constexpr std::chrono::milliseconds kStepsMargin{10'000};

// The longest the mode may take to end once it is told to stop: the station's part of its way out with
// the station's own stop bound, the snapshot after it, the recording's finish and the live session's end.
std::chrono::milliseconds whole_wind_down(host::AppContext& app) {
  std::shared_ptr<station::source::StationSource> source;
  if (auto runtime = app.states.get<station::source::StationRuntime>()) source = runtime->current_source();
  const std::chrono::milliseconds run_stop = source ? source->run_stop_bound() : std::chrono::milliseconds(0);
  return station::ipc::station_wind_down_bound(run_stop) + kStopSnapshotBound + core::kRecordingFinishBound +
         core::kSessionEndBound + kStepsMargin;
}

class AppPorts final : public AutorunPorts {
 public:
  explicit AppPorts(std::shared_ptr<host::AppContext> app) : app_(std::move(app)) {}

  std::optional<AutorunStationStatus> read_station() override {
    auto runtime = app_->states.get<station::source::StationRuntime>();
    if (!runtime) return std::nullopt;
    const auto status = station::source::read_station_status(*runtime);
    source_ = runtime->current_source();
    AutorunStationStatus out{status.kind, std::nullopt};
    if (status.reason) out.reason = AutorunStationStatus::Reason{status.reason->code, status.reason->message};
    return out;
  }

  bool native_state_present() override {
    native_ = app_->states.get<core::NativeState>();
    return native_ != nullptr;
  }

  base::Result<AutorunCameraList, AutorunCommandError> enumerate_cameras() override {
    auto enumeration = device_commands::enumerate_devices(*native_, true);
    if (!enumeration) return base::fail(AutorunCommandError{enumeration.error().code, enumeration.error().raw});
    AutorunCameraList list;
    for (const auto& d : enumeration->devices)
      list.devices.push_back({d.serial, d.model, d.usb_identity, d.backend, d.control_transport});
    list.profiles = enumeration->profiles;
    return list;
  }

  // Through the command itself, so the session opens exactly as the devices page's connect opens it.
  std::optional<base::Result<std::string, AutorunCommandError>> open_live_session(
      const std::string& serial, const AutorunStreamChoice& choice, std::chrono::milliseconds bound) override {
    const json args{{"request",
                     {{"serial", serial},
                      {"primaryStreamId", choice.primary_stream_id},
                      {"primaryProfileIndex", choice.primary_profile_index},
                      {"leftProfileIndex", choice.left_profile_index},
                      {"rightProfileIndex", choice.right_profile_index}}}};
    auto answered = std::make_shared<std::promise<host::Outcome>>();
    auto outcome_future = answered->get_future();
    app_->invoke("start_live_session", args.dump(),
                 [answered](host::Outcome outcome) { answered->set_value(std::move(outcome)); });
    if (outcome_future.wait_for(bound) != std::future_status::ready) return std::nullopt;
    host::Outcome outcome = outcome_future.get();
    using Opened = base::Result<std::string, AutorunCommandError>;
    if (outcome.ok()) {
      if (outcome.value.is_string()) return Opened(outcome.value.get<std::string>());
      return Opened(outcome.value.dump());
    }
    if (outcome.value.is_string()) return Opened(base::fail(AutorunCommandError{"", outcome.value.get<std::string>()}));
    auto text = [&](const char* key) {
      auto it = outcome.value.is_object() ? outcome.value.find(key) : outcome.value.end();
      return it != outcome.value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return Opened(base::fail(AutorunCommandError{text("code"), text("raw")}));
  }

  std::optional<base::Result<AutorunSnapshot, json>> station_snapshot(std::chrono::milliseconds bound) override {
    auto source = source_;
    return within(bound, on_blocking_pool<AutorunSnapshot>("station_snapshot",
                                                           [source] { return read_station_snapshot(*source); }));
  }

  std::optional<base::Result<json, json>> station_command(const std::string& name,
                                                          std::chrono::milliseconds bound) override {
    auto source = source_;
    if (!source) return base::fail(station::ipc::task_failure_reply("station_command", "no station source was taken"));
    return within(bound, on_blocking_pool<json>("station_command", [source, name] {
                    return station::ipc::run_station_command(name, json::object(), *source);
                  }));
  }

  bool stop_requested() override { return stop_request().raised(); }

  WindDownStep finish_recording(std::chrono::milliseconds bound) override {
    auto native = app_->states.get<core::NativeState>();
    if (!native) return {};
    return bounded_step(bound, [native] { return native->control.finish_recording(); });
  }

  WindDownStep end_live_session(std::chrono::milliseconds bound) override {
    auto native = app_->states.get<core::NativeState>();
    if (!native) return {};
    return bounded_step(bound, [native] {
      auto lifecycle = native->live->lifecycle.lock_unless_poisoned();
      return native->control.stop_session();
    });
  }

  // The program's own wind-down, the same call with the same bounds and words; its waits are the
  // station's and its upload owner's, and the whole is bounded here too, so that a stop that hangs (on a
  // run time-out nobody else bounds the mode's way out) cannot hold the exit.
  core::ShutdownOutcome wind_down_station() override {
    auto source = source_;
    auto runtime = app_->states.get<station::source::StationRuntime>();
    if (!source || !runtime) return core::ShutdownOutcome::settled;
    auto services = runtime->services();
    return wind_down_station_within(source, services ? services->uploads : nullptr,
                                    station::ipc::station_wind_down_bound(source->run_stop_bound()),
                                    [](const std::string& line) { say_line(line); });
  }

  std::optional<std::string> env(const char* name) override {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  }
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds period) override { stop_request().pause(period); }
  AutorunConsole& console() override { return console_; }

 private:
  // The station's blocking work runs on the pool its commands run on; this thread (never one of the
  // pool's) waits for it.
  template <class Work>
  static WindDownStep bounded_step(std::chrono::milliseconds bound, Work work) {
    try {
      auto error = run_within(bound, std::move(work));
      if (!error) return {WindDownStep::End::timed_out, {}};
      if (*error) return {WindDownStep::End::failed, fmt::format("[{}] {}", (*error)->code, (*error)->raw)};
      return {};
    } catch (...) {
      return {WindDownStep::End::failed,
              base::exception_text(std::current_exception(), "an exception that is not a standard error")};
    }
  }

  // The answer if it came within `bound`; the work goes on without a waiter otherwise.
  template <class Answer>
  static std::optional<Answer> within(std::chrono::milliseconds bound, std::future<Answer> answer) {
    if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  template <class Value, class Body>
  std::future<base::Result<Value, json>> on_blocking_pool(const std::string& command, Body body) {
    auto done = std::make_shared<std::promise<base::Result<Value, json>>>();
    auto result = done->get_future();
    const bool queued = app_->tasks.submit([done, body, command] {
      try {
        done->set_value(body());
      } catch (...) {
        done->set_value(
            base::fail(station::ipc::task_failure_reply(command, base::exception_text(std::current_exception()))));
      }
    });
    if (!queued)
      done->set_value(base::fail(station::ipc::task_failure_reply(command, "the application is shutting down")));
    return result;
  }

  std::shared_ptr<host::AppContext> app_;
  std::shared_ptr<station::source::StationSource> source_;
  std::shared_ptr<core::NativeState> native_;
  StdoutConsole console_;
};

}  // namespace

base::Result<AutorunSnapshot, json> read_station_snapshot(station::source::StationSource& source) {
  try {
    const station::source::StationSnapshot s = source.snapshot();
    const station::source::StationCapability capability = source.capability();
    // The record's folder and file names are the file system's bytes, not always UTF-8 (a configuration
    // folder named in another encoding, a log line quoting it); the console shows them as text.
    auto text = [](const std::string& bytes) { return base::utf8_lossy(bytes); };
    AutorunSnapshot out;
    const station::ipc::StationStateWords state = station::ipc::station_state_words(s.state);
    out.state = state.code;
    out.state_label = state.label;
    out.primary_action = s.primary_action == station::source::PrimaryAction::start ? AutorunSnapshot::Action::start
                         : s.primary_action == station::source::PrimaryAction::next_unit
                             ? AutorunSnapshot::Action::continue_run
                             : AutorunSnapshot::Action::wait;
    out.primary_enabled = s.primary_enabled;
    out.progress = text(s.progress);
    out.label = text(s.label);
    out.message = text(s.message);
    out.readout = text(station::ipc::shown_readout(s, capability.available, capability.evidence));
    out.result_ok = s.result_ok;
    out.result_line = text(s.result_line);
    out.result_run_dir = text(s.result_run_dir);
    out.deploy_state = station::ipc::deploy_state_word(s.deploy_state);
    out.deploy_line = text(s.deploy_line);
    out.manual_released = s.manual_released;
    out.manual_pending = s.manual_pending;
    out.log.reserve(s.log.size());
    for (const auto& line : s.log) out.log.push_back(text(line));
    return out;
  } catch (...) {
    return base::fail(
        station::ipc::task_failure_reply("station_snapshot", base::exception_text(std::current_exception())));
  }
}

core::ShutdownOutcome wind_down_station_within(std::shared_ptr<station::source::StationSource> source,
                                               std::shared_ptr<board::BoardUpload> upload,
                                               std::chrono::milliseconds bound,
                                               std::function<void(const std::string&)> say) {
  auto left = run_within(bound, [source, upload, say] {
    return station::ipc::shutdown_outcome(station::ipc::wind_down_station(source, say, {}, upload.get(), "[autorun] "));
  });
  if (left) return *left;
  say(fmt::format("[autorun] the station's wind-down did not end within {}: exiting without it",
                  format_autorun_duration(bound)));
  return core::ShutdownOutcome::still_working;
}

void autorun_thread_body(std::shared_ptr<host::AppContext> app) {
  int code = kExitRunFailed;
  try {
    // The sequence and its way out: _exit runs no destructor, so the run, the recording and the live
    // session are ended there, each within its bound.
    AppPorts ports(app);
    code = autorun_main(ports);
  } catch (...) {
    try {
      StdoutConsole().line(
          fmt::format("[autorun] the automation harness failed: {} (exiting as a failure)",
                      base::exception_text(std::current_exception(), "an exception that is not a standard error")));
    } catch (...) {}
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void stop_autorun(host::AppContext& app) {
  stop_request().raise();
  // The mode's thread ends the process once it has wound down. Should it be stuck past every bound of
  // its way out, the process still ends here, with the live session stopped first: its capture thread
  // must not outlive the state it reads.
  // What its way out would have settled is not known then: the exit says so (8) by the program's rule.
  const std::chrono::milliseconds whole = whole_wind_down(app);
  std::this_thread::sleep_for(whole);
  const int code = core::exit_code(core::ShutdownOutcome::still_working, kExitStopped);
  say_line(fmt::format("[autorun] the mode did not wind down within {}: exiting without it (exit code {})",
                       format_autorun_duration(whole), code));
  if (auto native = app.states.get<core::NativeState>()) {
    try {
      (void)run_within(core::kSessionEndBound, [native] {
        native->control.stop_all();
        return true;
      });
    } catch (...) {}
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void register_autorun(core::CommandRegistry& registry) {
  registry.set_autorun(&autorun_thread_body);
  // The mode ends the process itself within its whole way out, or the stop below ends it after the
  // live session's end.
  registry.set_autorun_stop(&stop_autorun,
                            [](host::AppContext& app) { return whole_wind_down(app) + core::kSessionEndBound; });
}

}  // namespace orx::autorun