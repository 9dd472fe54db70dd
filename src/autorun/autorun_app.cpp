// The unattended mode's ports on the running application; see autorun_app.h.
#include "autorun/autorun_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "autorun/autorun_sequence.h"
#include "core/native_state.h"
#include "device_commands/device_enumeration.h"
#include "station/ipc/station_bodies.h"
#include "station/source/station_runtime.h"

namespace orx::autorun {
namespace {

using json = nlohmann::json;

class StdoutConsole final : public AutorunConsole {
 public:
  void line(std::string_view text) override {
    // One write per line under the stream's lock, flushed at once so that a log file follows live.
    std::string whole(text);
    whole.push_back('\n');
    flockfile(stdout);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
  }
};

std::string exception_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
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
  base::Result<std::string, AutorunCommandError> open_live_session(const std::string& serial,
                                                                   const AutorunStreamChoice& choice) override {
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
    host::Outcome outcome = outcome_future.get();
    if (outcome.ok()) {
      if (outcome.value.is_string()) return outcome.value.get<std::string>();
      return outcome.value.dump();
    }
    if (outcome.value.is_string()) return base::fail(AutorunCommandError{"", outcome.value.get<std::string>()});
    auto text = [&](const char* key) {
      auto it = outcome.value.is_object() ? outcome.value.find(key) : outcome.value.end();
      return it != outcome.value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return base::fail(AutorunCommandError{text("code"), text("raw")});
  }

  base::Result<json, json> station_snapshot() override {
    auto source = source_;
    return on_blocking_pool("station_snapshot", [source] { return station::ipc::run_station_snapshot(*source); });
  }

  base::Result<json, json> station_command(const std::string& name) override {
    auto source = source_;
    return on_blocking_pool(
        "station_command", [source, name] { return station::ipc::run_station_command(name, json::object(), *source); });
  }

  std::optional<std::string> env(const char* name) override {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  }
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::milliseconds period) override { std::this_thread::sleep_for(period); }
  AutorunConsole& console() override { return console_; }

 private:
  // The station's blocking work runs on the pool its commands run on; this thread (never one of the
  // pool's) waits for it.
  template <class Body>
  base::Result<json, json> on_blocking_pool(const std::string& command, Body body) {
    auto done = std::make_shared<std::promise<base::Result<json, json>>>();
    auto result = done->get_future();
    const bool queued = app_->tasks.submit([done, body, command] {
      try {
        done->set_value(body());
      } catch (...) {
        done->set_value(
            base::fail(station::ipc::task_failure_reply(command, exception_text(std::current_exception()))));
      }
    });
    if (!queued) return base::fail(station::ipc::task_failure_reply(command, "the application is shutting down"));
    return result.get();
  }

  std::shared_ptr<host::AppContext> app_;
  std::shared_ptr<station::source::StationSource> source_;
  std::shared_ptr<core::NativeState> native_;
  StdoutConsole console_;
};

}  // namespace

void autorun_thread_body(std::shared_ptr<host::AppContext> app) {
  int code = kExitRunFailed;
  try {
    AppPorts ports(app);
    code = autorun_main(ports);
  } catch (const std::exception& e) {
    // An unattended rig waits for the exit code: a fault here must end the process, not leave it idle.
    StdoutConsole().line(fmt::format("[autorun] the automation harness failed: {} (exiting as a failure)", e.what()));
  }
  // _exit runs no destructor: a recording the user started would stay a ".part" file, so it is
  // finished here first. The live session needs no such care.
  if (auto native = app->states.get<core::NativeState>()) {
    try {
      if (auto error = native->control.stop_recording())
        StdoutConsole().line(
            fmt::format("[autorun] the running recording could not be finished: [{}] {}", error->code, error->raw));
    } catch (const std::exception& e) {
      StdoutConsole().line(fmt::format("[autorun] the running recording could not be finished: {}", e.what()));
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void register_autorun(core::CommandRegistry& registry) {
  registry.set_autorun(&autorun_thread_body);
}

}  // namespace orx::autorun