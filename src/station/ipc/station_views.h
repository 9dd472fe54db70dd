// The front end's objects of the station's typed records: the snapshot, the station status, the
// configuration switch's answer and the chessboard check. The domain answers records; only this file
// knows their JSON shape.
#pragma once

#include <nlohmann/json.hpp>

#include "station/errors/result.h"
#include "station/errors/station_command_error.h"
#include "station/source/chessboard_check.h"
#include "station/source/station_runtime.h"
#include "station/source/station_snapshot.h"

namespace orx::station::ipc {

// The words of the snapshot's kinds: the front end's schemas and the unattended mode's console read
// them, so each kind has its words here and nowhere else.
struct StationStateWords {
  const char* code;   // "IDLE", "RUNNING", ...
  const char* label;  // what the operator reads: "Idle", "Calibrating", ...
};
StationStateWords station_state_words(StationState state);
const char* primary_action_word(source::PrimaryAction action);
const char* picture_mode_word(source::PictureMode mode);
const char* deploy_state_word(source::DeployState state);

// The JSON object of a snapshot record and the source's capability (keys in ascending byte order).
nlohmann::json snapshot_record_json(const source::StationSnapshot& s, bool capability_available,
                                    const std::string& capability_evidence);

// The arm readout as the operator sees it: the source's own while the arm's capability holds, otherwise
// why there is none. The front end's object and the unattended mode's console both show this text.
std::string shown_readout(const source::StationSnapshot& s, bool capability_available,
                          const std::string& capability_evidence);

// Asks the source for its snapshot and capability and builds the object.
Result<nlohmann::json, StationCommandError> station_snapshot_json(source::StationSource& source);

// {"capability": {...}, "reason": null | {...}, "source": kind}.
nlohmann::json station_status_json(const source::StationStatus& status);

// The station result shape of the other station rows: {"ok": true, "result": status} or
// {"ok": false, "code", "error"}, so that the front end sees a failed switch.
nlohmann::json station_switch_json(const Result<source::StationStatus, source::StationReason>& result);

// {ok: true, pattern, image, corners, center, margin_px}; a non-finite centre or margin as null.
nlohmann::json chessboard_found_json(const source::ChessboardFound& found);
// {ok: false, code, error}.
nlohmann::json chessboard_failure_json(const source::ChessboardFailure& failure);

}  // namespace orx::station::ipc
