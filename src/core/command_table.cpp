// The command table and dispatcher; see command_table.h.
#include "core/command_table.h"

#include <fmt/format.h>

#include <stdexcept>

#include "core/native_state.h"

namespace orx::core {
namespace {

// Short aliases so each table row fits on one line.
constexpr auto S = CommandMode::Sync;
constexpr auto A = CommandMode::Async;

// In the five station rows "state" names the station runtime.
constexpr CommandSpec kTable[] = {
    {"get_corvel_bootstrap", "state", S},
    {"get_device_change_epoch", "state", S},
    {"refresh_devices", "state", S},
    {"capture_transport_capabilities", "", S},
    {"set_capture_transport", "transport", S},
    {"query_device_info", "serial", A},
    {"get_diagnostics", "state", S},
    {"clear_diagnostics", "state", S},
    {"export_diagnostics", "state, request", S},
    {"start_live_session", "state, request", S},
    {"poll_live_frame_set", "state, sessionId, afterFrameSetId, waitMs", S},
    {"get_live_frame_set_member_bytes", "state, sessionId, frameSetId, streamId", S},
    {"poll_live_stream_frames", "state, sessionId, streamIds, activeStreamIds, waitMs", S},
    {"get_live_stream_frame_bytes", "state, sessionId, streamId, token", S},
    {"get_live_depth_rgba", "state, sessionId, streamId, token, options, palette", S},
    {"sample_live_frame_set_depth", "state, sessionId, frameSetId, x, y", S},
    {"get_live_session_statistics", "state, sessionId", S},
    {"stop_live_session", "state, sessionId", S},
    {"snapshot_live_frame_set", "state, request", A},
    {"start_recording", "state, request", A},
    {"get_recording_status", "state, sessionId", S},
    {"stop_recording", "state, sessionId", S},
    {"get_live_point_cloud", "state, request", A},
    {"export_live_point_cloud", "state, request, newer", A},
    {"get_device_depth_filters", "state, serial", S},
    {"apply_device_depth_filters", "state, request", S},
    {"read_device_exposure", "state, serial", S},
    {"apply_device_exposure", "state, request", S},
    {"run_accuracy_probe", "state, runtime, request", A},
    {"accuracy_probe_progress", "state, sessionId", S},
    {"station_status", "state", S},
    {"station_snapshot", "state", A},
    {"station_command", "state, name, args", A},
    {"station_frame", "state, pane", A},
    {"detect_station_chessboard", "state, pattern", A},
    {"load_station_config", "runtime, camera, path", A},
    {"list_station_serial_ports", "runtime", S},
    {"set_station_serial_port", "runtime, port", S},
    {"probe_station_arm", "runtime", S},
    {"station_calibration_summary", "runtime", S},
    {"upload_firmware_usb", "serial, packagePath, onProgress", A},
    {"upload_calibration_usb", "serial, calibrationPackage, onProgress", A},
    {"upload_calibration_package", "boardHost, calibDir", S},
    {"list_calibration_backups", "boardHost", S},
    {"restore_calibration", "boardHost, backupDir", S},
};
// Guards the row count: a row added or removed without updating this number fails to compile.
static_assert(std::size(kTable) == 45);

}  // namespace

// A view over the static table, valid for the whole program; its rows are in the order written
// above.
std::span<const CommandSpec> command_table() {
  return kTable;
}

const CommandSpec* find_command(std::string_view name) {
  // Exact, case-sensitive, byte for byte: no alias, prefix or trimming.
  for (const auto& spec : kTable)
    if (spec.name.size() == name.size() && spec.name == name) return &spec;
  // nullptr for an unknown name; dispatch then answers false and register_body throws.
  return nullptr;
}

// Splits the keys text on ", ": "state, sessionId" gives {"state", "sessionId"}, "state" gives
// {"state"}, and an empty text, as for capture_transport_capabilities, gives no keys.
std::vector<std::string_view> argument_keys(const CommandSpec& spec) {
  std::vector<std::string_view> keys;
  std::string_view rest = spec.keys;
  while (!rest.empty()) {
    auto comma = rest.find(", ");
    keys.push_back(rest.substr(0, comma));
    // At the last key find gives npos, substr(0, npos) takes the rest, and the loop ends on the
    // emptied view.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return keys;
}

CommandRegistry::CommandRegistry(std::shared_ptr<host::AppContext> app) : app_(std::move(app)) {}

void CommandRegistry::register_body(std::string_view name, CommandBody body) {
  // The table is checked before the lock is taken, so a name outside it fails without touching
  // bodies_; a name is registered at most once, and both faults throw logic_error.
  if (!find_command(name)) throw std::logic_error(fmt::format("{} is not a command of the table", name));
  std::lock_guard<std::mutex> held(mutex_);
  if (!bodies_.emplace(std::string(name), std::move(body)).second)
    throw std::logic_error(fmt::format("command {} registered twice", name));
}

bool CommandRegistry::registered(std::string_view name) const {
  std::lock_guard<std::mutex> held(mutex_);
  return bodies_.find(name) != bodies_.end();
}

// False only when the name is outside the table or has no body registered; true once the call is
// queued or rejected, with its answer given through the resolver.
bool CommandRegistry::dispatch(host::Invoke& call) {
  const CommandSpec* spec = find_command(call.command());
  if (!spec) return false;
  CommandBody body;
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = bodies_.find(spec->name);
    if (it == bodies_.end()) return false;
    // The body is copied under the lock and run outside it, so a long command does not hold mutex_
    // against registration or other dispatches.
    body = it->second;
  }
  // The call is copied into shared ownership so the queued job can outlive the caller's reference
  // to it.
  auto shared = std::make_shared<host::Invoke>(call);
  auto job = [shared, body = std::move(body)] {
    const auto& resolver = shared->resolver();
    try {
      auto outcome = body(*shared);
      resolver.answer(std::move(outcome));
    } catch (const host::CallRefused& e) {
      resolver.reject(std::string(e.what()));
    } catch (const std::exception& e) {
      resolver.reject(fmt::format("command {} panicked: {}", shared->command(), e.what()));
    } catch (...) {
      resolver.reject(fmt::format("command {} panicked", shared->command()));
    }
  };
  // Sync rows run on the commands pool, Async rows on the tasks pool.
  auto& pool = spec->mode == CommandMode::Sync ? app_->commands : app_->tasks;
  // A refused submit (shutting down) rejects the call at once, yet dispatch still answers true
  // because the command was handled.
  if (!pool.submit(std::move(job)))
    call.resolver().reject(fmt::format("Command {} refused: the application is shutting down", call.command()));
  return true;
}

void CommandRegistry::install() {
  // shared_from_this needs the registry to be owned by a shared_ptr already; the handler keeps
  // only a weak reference, so it does not keep the registry alive and answers false once it is
  // gone.
  std::weak_ptr<CommandRegistry> weak = shared_from_this();
  app_->set_command_handler([weak](host::Invoke& call) {
    auto self = weak.lock();
    return self ? self->dispatch(call) : false;
  });
}

void CommandRegistry::add_setup_step(std::function<void(host::AppContext&)> step) {
  std::lock_guard<std::mutex> held(mutex_);
  setup_steps_.push_back(std::move(step));
}

void CommandRegistry::set_autorun(std::function<void(std::shared_ptr<host::AppContext>)> body) {
  std::lock_guard<std::mutex> held(mutex_);
  autorun_ = std::move(body);
}

void CommandRegistry::set_autorun_stop(std::function<void(host::AppContext&)> stop, ShutdownBound bound) {
  std::lock_guard<std::mutex> held(mutex_);
  autorun_stop_ = std::move(stop);
  autorun_stop_bound_ = std::move(bound);
}

// Steps are kept in the order added, each with what it waits for and its bound.
void CommandRegistry::add_shutdown_step(ShutdownStep step, std::string waits_for, ShutdownBound bound) {
  std::lock_guard<std::mutex> held(mutex_);
  shutdown_steps_.push_back({std::move(step), std::move(waits_for), std::move(bound)});
}

// Each getter returns a copy taken under mutex_, so callers run the steps and bounds without
// holding the lock.
ShutdownBound CommandRegistry::autorun_stop_bound() const {
  std::lock_guard<std::mutex> held(mutex_);
  return autorun_stop_bound_;
}

std::function<void(host::AppContext&)> CommandRegistry::autorun_stop() const {
  std::lock_guard<std::mutex> held(mutex_);
  return autorun_stop_;
}

std::vector<ShutdownTask> CommandRegistry::shutdown_steps() const {
  std::lock_guard<std::mutex> held(mutex_);
  return shutdown_steps_;
}

std::vector<std::function<void(host::AppContext&)>> CommandRegistry::setup_steps() const {
  std::lock_guard<std::mutex> held(mutex_);
  return setup_steps_;
}

std::function<void(std::shared_ptr<host::AppContext>)> CommandRegistry::autorun() const {
  std::lock_guard<std::mutex> held(mutex_);
  return autorun_;
}

void register_core_commands(CommandRegistry& registry) {
  // The only body registered here; every other row of the table needs its own registration before
  // dispatch accepts it.
  registry.register_body("get_device_change_epoch", [](const host::Invoke& call) {
    auto state = call.state<NativeState>("state");
    // A decimal string, never a JSON number: the counter is 64-bit.
    return host::Outcome::json(std::to_string(state->device_change_epoch->load()));
  });
}

}  // namespace orx::core
