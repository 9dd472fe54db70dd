// The station's command module: the four asynchronous station commands, the synchronous station-facing
// commands (status, serial ports, arm check, calibration summary), and the setup step that builds the
// station camera and the station slot at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/command_table.h"
#include "station/arm/serial_transport.h"
#include "station/source/station_runtime.h"
#include "board/board_upload.h"
#include "station/source/station_services.h"

namespace orx::station::ipc {

void register_station_commands(core::CommandRegistry& registry);

// What this program's station sources reach: the run loop, the run history and the board deployment,
// whose work goes through `uploads`, the board work's owner (none: one of their own).
source::StationServices station_services(std::shared_ptr<board::BoardUpload> uploads = nullptr);

// The setup hook's station half: the hardware source from the located configuration, else the stub
// with its reason (a standard-error line and a diagnostics entry), both with `services`; and the
// station-info state the accuracy probe reads. Returns the runtime it managed.
std::shared_ptr<source::StationRuntime> setup_station(host::AppContext& app, source::StationServices services);

// {"ok": true, "result": value} or {"ok": false, "code", "error"}.
nlohmann::json station_result_json(const Result<nlohmann::json, StationCommandError>& result);

// The value of list_station_serial_ports (and of a successful set_station_serial_port).
Result<nlohmann::json, StationCommandError> build_station_serial_port_list(
    source::StationRuntime& runtime, const std::function<SerialPortListing()>& list_ports);
// The longest port text set_station_serial_port takes: the longest path a system opens (PATH_MAX less
// its terminating NUL), so a longer one names no device.
inline constexpr size_t kMaxSerialPortPath = 4095;
// The port text rules of set_station_serial_port; the stripped port, or the refusal.
Result<std::string, StationCommandError> check_station_serial_port(const std::string& port);

}  // namespace orx::station::ipc