// The station as a calibration run sees it: arm moves, the computation entry and the park over the arm
// session, each under the run's claim; the station log; the board upload; and the station camera's
// left/right pair. Built for each run start over the hardware source's own parts, which outlive the run's
// thread (the source's run is the first thing it ends).
#pragma once

#include <memory>

#include "station/live_camera/pane_image.h"
#include "station/runs/run_ports.h"
#include "station/source/dispatcher.h"

namespace orx::station::source {

// The run's ports over `arm`, `log` and `upload`; no camera port when `camera` is null. The camera port
// is new for each run: its first grab takes whatever frame set is there.
runs::RunPorts station_run_ports(ArmSession& arm, StationLog& log, const UploadParts& upload,
                                 std::shared_ptr<live_camera::StationCamera> camera);

// One eye of the station camera's pair as a run keeps it: encoded bytes, or depth (not savable).
runs::EyeImage station_eye_image(live_camera::PaneImage image);

// The station camera as the run grabs from it: every pair from a frame set newer than the last one.
std::shared_ptr<runs::RunCamera> station_run_camera(std::shared_ptr<live_camera::StationCamera> camera);

}  // namespace orx::station::source
