// The station commands at the edge: one row per command, in the order of the command kinds. A row
// decodes the argument object into the command's typed request (with the refusals the front end has
// always seen), asks the station source, and turns the typed reply into the front end's value, once.
#pragma once

#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "station/errors/result.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

// None: the command answered no value (null to the front end).
using StationCommandValue = Result<std::optional<nlohmann::json>, source::StationCommandError>;

struct StationCommandRow {
  source::StationCommandKind kind;
  // `args` is an object (the caller has made an absent one {}).
  StationCommandValue (*run)(const nlohmann::json& args, source::StationSource& source);
};

std::span<const StationCommandRow> station_command_rows();

// The row of `kind`, run: decode, the source's command, the reply's value.
StationCommandValue call_station_command(source::StationCommandKind kind, const nlohmann::json& args,
                                         source::StationSource& source);

// The front end's value of a typed reply.
std::optional<nlohmann::json> station_reply_json(const source::StationReply& reply);

}  // namespace orx::station::ipc
