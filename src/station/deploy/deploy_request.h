// The request a board deployment takes and the outcome it answers with when it succeeds. The station
// source hands these to its transport and the deployment works on them, so both use this one
// definition; it is a library of its own (orx_station_deploy_types) because the station session must not
// link the deployment, which brings in the board's runners.
#pragma once

#include <string>
#include <vector>

namespace orx::station::deploy {

// The station's `deploy` arguments. `camera_serial` is the serial of the camera whose calibration is being
// deployed (the station fills it in): discovery without a `board_host` only accepts the USB link that
// reports exactly this serial, so a calibration never lands on another camera's board.
struct DeployRequest {
  std::string board_host;
  std::string restore_backup;
  bool dry_run = false;
  std::string camera_serial;
};

// A dry run answers its plan here: `commands` are the plan's command lines, `target` the board's ssh target
// and `summary` the plan's one-line note.
struct DeployOutcome {
  std::string summary;
  std::string detail;
  std::string target;
  std::vector<std::string> commands;
  bool replaced = false;
  bool dry_run = false;
};

}  // namespace orx::station::deploy
