// What a station source reaches outside itself: the run's body, the run history, the board transport,
// the board upload's owner and the one-search-per-camera chessboard check. Built once at setup and handed to
// every source the runtime opens, the way
// the run gets its ports; a test builds its own. An empty member is refused with the text that says
// this build lacks it, never pretended.
#pragma once

#include <memory>

#include "board/board_upload.h"
#include "station/source/chessboard_check.h"
#include "station/source/deploy_transport.h"
#include "station/runs/calibration_run.h"
#include "station/source/run_summary.h"

namespace orx::station::source {

struct StationServices {
  runs::RunBody run_body;                 // none: the calibration loop (tests script their own)
  StationRunScanner scan_runs;            // none: no run history is scanned
  DeployTransportFactory make_transport;  // none: a transport that is not available
  std::shared_ptr<board::BoardUpload> uploads = std::make_shared<board::BoardUpload>();
  std::shared_ptr<ChessboardChecks> chessboard_checks = std::make_shared<ChessboardChecks>();
};

}  // namespace orx::station::source
