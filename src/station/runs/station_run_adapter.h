// The calibration run thread as the hardware station source starts it: the source's arm, log and upload
// and the shared station camera behind the run's ports, installed as the source's run spawner.
#pragma once

#include <memory>

#include "station/runs/run_ports.h"
#include "station/source/run_context.h"

namespace orx::station::runs {

// The run's view of the source the context belongs to (held weakly) and of the camera.
RunPorts station_run_ports(const std::shared_ptr<source::StationRunContext>& run,
                           std::shared_ptr<live_camera::StationCamera> camera);

// From now on "start" and "continue" start the run thread.
void install_station_run_loop();

}  // namespace orx::station::runs