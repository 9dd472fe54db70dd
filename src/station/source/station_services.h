// What a station source reaches outside itself: the run's body, the run history, the board transport,
// the one-upload gate and the one-search-per-camera chessboard check. Built once at setup and handed to
// every source the runtime opens, the way
// the run gets its ports; a test builds its own. An empty member is refused with the text that says
// this build lacks it, never pretended.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "station/source/chessboard_check.h"
#include "station/source/deploy_transport.h"
#include "station/runs/calibration_run.h"
#include "station/source/run_summary.h"

namespace orx::station::source {

// One board upload at a time across every source built from the same services: a configuration
// switch makes a new source, but the board is still the same board.
class UploadGate {
 public:
  // False when an upload already holds the gate.
  bool try_begin() {
    bool expected = false;
    return running_.compare_exchange_strong(expected, true);
  }
  void end() { running_.store(false); }
  bool busy() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

// Starts an upload's thread, which runs `body` and ends by itself. It may throw, as starting a thread can;
// the program's own starts a detached thread named "station-deploy".
using UploadThreadStart = std::function<void(std::function<void()> body)>;
void start_upload_thread(std::function<void()> body);

struct StationServices {
  runs::RunBody run_body;                 // none: the calibration loop (tests script their own)
  StationRunScanner scan_runs;            // none: no run history is scanned
  DeployTransportFactory make_transport;  // none: a transport that is not available
  std::shared_ptr<UploadGate> uploads = std::make_shared<UploadGate>();
  std::shared_ptr<ChessboardChecks> chessboard_checks = std::make_shared<ChessboardChecks>();
  UploadThreadStart start_upload = start_upload_thread;
};

}  // namespace orx::station::source
