// The unattended mode inside the application: its ports on the managed states (station slot, native
// state), the device enumeration, the live-session command and the station's blocking bodies, and the
// thread body that ends the process with the sequence's exit code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "autorun/autorun_console.h"
#include "base/result.h"
#include "board/board_upload.h"
#include "core/command_table.h"
#include "host/app_context.h"
#include "core/way_out.h"
#include "station/source/station_source.h"

namespace orx::autorun {

// The station's snapshot as the mode reads it, asked of `source` on the calling thread: its texts with
// each maximal run of bytes that are not UTF-8 as one U+FFFD. A source that throws is refused with the
// bridge's failure object.
base::Result<AutorunSnapshot, nlohmann::json> read_station_snapshot(station::source::StationSource& source);

// The station's part of the mode's way out: the program's own `wind_down_station` on `source` (an upload
// ended through `upload`), each line said through `say` with the mode's prefix, waited for at most
// `bound`, past which the work goes on without a waiter (it owns what it uses; `say` must outlive it):
// what it left, work still going when the bound passed (then `say` is told so).
core::ShutdownOutcome wind_down_station_within(std::shared_ptr<station::source::StationSource> source,
                                               std::shared_ptr<board::BoardUpload> upload,
                                               std::chrono::milliseconds bound,
                                               std::function<void(const std::string&)> say);

// Runs the sequence and its way out (a run still going stopped, the recording finished, the live session
// ended), flushes both output streams and ends the process with the exit code; it never returns.
[[noreturn]] void autorun_thread_body(std::shared_ptr<host::AppContext> app);

// The program was told to stop while the mode runs: asks the mode to wind down (it then ends the process
// with its exit code) and waits; never returns.
[[noreturn]] void stop_autorun(host::AppContext& app);

// Hands the thread body to the setup hook, which starts it when the switch is on.
void register_autorun(core::CommandRegistry& registry);

}  // namespace orx::autorun