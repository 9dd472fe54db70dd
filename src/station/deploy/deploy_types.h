// The records a board deployment answers with: the request and the success outcome. The two forms of
// error (the board left untouched, or files possibly replaced) and the board address as it was found are
// the board's own (board/board_types.h).
#pragma once

#include <string>
#include <vector>

#include "board/board_types.h"

namespace orx::station::deploy {

// Deployment is built on the board's runners, address rules and discovery and speaks their vocabulary.
using namespace orx::board;

// The station's `deploy` arguments. `camera_serial` is the serial of the camera whose calibration is being
// deployed (the station fills it in): discovery without a `board_host` only accepts the USB link that
// reports exactly this serial, so a calibration never lands on another camera's board.
struct DeployRequest {
  std::string board_host;
  std::string restore_backup;
  bool dry_run = false;
  std::string camera_serial;
};

struct DeployOutcome {
  std::string summary;
  std::string detail;
  std::string target;
  std::vector<std::string> commands;
  bool replaced = false;
  bool dry_run = false;
};

}  // namespace orx::station::deploy
