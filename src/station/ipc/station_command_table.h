// The station commands at the edge: one row per command, in the order of the command kinds. A row
// names the command as the front end sends it, decodes the argument object into the command's typed
// request (with every refusal the front end has always seen, in the same order), and handles the
// request: asks the station source and turns the typed reply into the front end's value, once.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "station/errors/result.h"
#include "station/ipc/command_args.h"
#include "station/source/station_source.h"

namespace orx::station::ipc {

// None: the command answered no value (null to the front end).
using StationCommandValue = Result<std::optional<nlohmann::json>, StationCommandError>;

// Whether a command refuses an argument key it does not read. A misspelt key taken as absent would run
// the command without what was meant (a taught run for `atuo`), so every command refuses one, except
// `stop`, which must always stop, and the device commands, which read nothing and always refuse.
enum class OtherKeys { refused, ignored };

struct StationCommandRow {
  source::StationCommandKind kind;
  const char* name;
  // `args` is an object (the caller has made an absent one {}).
  ArgResult<source::StationRequest> (*decode)(const nlohmann::json& args);
  StationCommandValue (*handle)(source::StationRequest request, source::StationSource& source);
  // The keys the decoder reads, and what becomes of any other.
  std::span<const std::string_view> keys{};
  OtherKeys other_keys = OtherKeys::refused;
};

std::span<const StationCommandRow> station_command_rows();
// The row of the command the front end calls `name` (exact, case-sensitive), or none.
const StationCommandRow* station_command_row(std::string_view name);

// invalid_args naming the first key of `args` (in byte order) that `row` does not read, when it refuses
// such keys; none otherwise.
std::optional<StationCommandError> unknown_argument(const StationCommandRow& row, const nlohmann::json& args);

// The row of `kind`, run: the keys checked, decode, then handle.
StationCommandValue call_station_command(source::StationCommandKind kind, const nlohmann::json& args,
                                         source::StationSource& source);

// The front end's value of a typed reply.
std::optional<nlohmann::json> station_reply_json(const source::StationReply& reply);

}  // namespace orx::station::ipc
