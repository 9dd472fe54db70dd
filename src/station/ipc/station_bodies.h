// The blocking bodies of the front end's station commands and their reply forms; the unattended mode
// calls the same bodies. A body answers either the success value (resolved) or the reply object that
// rejects the call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/errors/result.h"
#include "station/errors/station_command_error.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

// {ok: false, code, error, detail when present}.
nlohmann::json station_command_error_reply(const StationCommandError& e);
// {ok: false, code, error} with "<what> task failed (the blocking task did not end normally): <why>".
nlohmann::json task_failure_reply(const std::string& command, const std::string& why);

// Success: {ok: true, result}. Failure: the error reply.
Result<nlohmann::json, nlohmann::json> run_station_command(const std::string& name, const nlohmann::json& args,
                                                           source::StationSource& source);
Result<nlohmann::json, nlohmann::json> run_station_snapshot(source::StationSource& source);
Result<std::vector<uint8_t>, nlohmann::json> run_station_frame_bytes(const std::string& pane,
                                                                     source::StationSource& source);

}  // namespace orx::station::ipc