// The unattended mode inside the application: its ports on the managed states (station slot, native
// state), the device enumeration, the live-session command and the station's blocking bodies, and the
// thread body that ends the process with the sequence's exit code.
#pragma once

#include <memory>

#include "core/command_table.h"
#include "host/app_context.h"

namespace orx::autorun {

// Runs the sequence, finishes a recording the user left running, flushes both output streams and ends
// the process with the exit code; it never returns.
[[noreturn]] void autorun_thread_body(std::shared_ptr<host::AppContext> app);

// Hands the thread body to the setup hook, which starts it when the switch is on.
void register_autorun(core::CommandRegistry& registry);

}  // namespace orx::autorun