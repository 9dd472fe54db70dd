// The command dispatcher: the table of the front end's 45 commands with their argument keys and
// modes, and the registry through which each module registers the bodies it serves. A name outside the
// table, or one whose body is not registered, is left to the bridge's "Command {} not found".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/way_out.h"
#include "host/app_context.h"

namespace orx::core {

enum class CommandMode { Sync, Async };

struct CommandSpec {
  std::string_view name;
  std::string_view keys;  // argument keys in parameter order, ", "-separated; "" for none
  CommandMode mode;
};

// All 45 commands.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);
std::vector<std::string_view> argument_keys(const CommandSpec& spec);

// A command body: takes its arguments from the call in parameter order (the first that cannot be
// taken throws and ends the call with the bridge's text) and returns the answer. A body may also answer
// through call.resolver() itself; what it returns is then ignored. Synchronous bodies run on the
// command pool, asynchronous ones as tasks; neither ever runs on the window's thread.
using CommandBody = std::function<host::Outcome(const host::Invoke& call)>;

using ShutdownStep = std::function<ShutdownOutcome(host::AppContext&)>;
// The longest a step (or the unattended mode's stop) may take, asked just before it runs; none: it is
// not bounded.
using ShutdownBound = std::function<std::chrono::milliseconds(host::AppContext&)>;
struct ShutdownTask {
  ShutdownStep step;
  std::string waits_for;  // what the console names when a stop signal comes again meanwhile
  ShutdownBound bound;
};

class CommandRegistry : public std::enable_shared_from_this<CommandRegistry> {
 public:
  explicit CommandRegistry(std::shared_ptr<host::AppContext> app);

  // Registers the body of a command of the table; throws std::logic_error for a name outside the
  // table or one registered twice (both are programming errors).
  void register_body(std::string_view name, CommandBody body);
  bool registered(std::string_view name) const;

  // Takes a call (true) or leaves it unanswered for "Command {} not found" (false).
  bool dispatch(host::Invoke& call);
  // Makes this registry the application's command handler.
  void install();

  host::AppContext& app() { return *app_; }
  const std::shared_ptr<host::AppContext>& app_handle() const { return app_; }

  // Work for the setup hook, run once before the first command is served (the station source).
  void add_setup_step(std::function<void(host::AppContext&)> step);
  // The unattended mode's thread body, started by the setup hook when its switch is on.
  void set_autorun(std::function<void(std::shared_ptr<host::AppContext>)> body);
  // How the unattended mode is asked to wind down when the program is told to stop (a stop signal, or
  // the window closed) while it runs. It ends the process itself; returning means it did not in time.
  void set_autorun_stop(std::function<void(host::AppContext&)> stop, ShutdownBound bound = {});
  // Work for the tear-down, run in order once nothing but the stop remains, before the transport stops
  // (a calibration run still moving the arm is stopped and parked there). A step answers whether it
  // left everything settled; the exit code tells when one did not. `waits_for` names what the step
  // waits for while it runs ("the station: ...").
  // `bound` says how long it may take, so that the console can say by when the program will have ended.
  void add_shutdown_step(ShutdownStep step, std::string waits_for = "a module's wind-down", ShutdownBound bound = {});
  std::vector<std::function<void(host::AppContext&)>> setup_steps() const;
  std::function<void(std::shared_ptr<host::AppContext>)> autorun() const;
  std::function<void(host::AppContext&)> autorun_stop() const;
  ShutdownBound autorun_stop_bound() const;
  std::vector<ShutdownTask> shutdown_steps() const;

 private:
  std::shared_ptr<host::AppContext> app_;
  mutable std::mutex mutex_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  std::vector<std::function<void(host::AppContext&)>> setup_steps_;
  std::function<void(std::shared_ptr<host::AppContext>)> autorun_;
  std::function<void(host::AppContext&)> autorun_stop_;
  ShutdownBound autorun_stop_bound_;
  std::vector<ShutdownTask> shutdown_steps_;
};

// The body of this layer: get_device_change_epoch.
void register_core_commands(CommandRegistry& registry);

}  // namespace orx::core