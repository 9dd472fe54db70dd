// The calibration run thread as the hardware station source starts it: the source's arm, log and upload
// and the shared station camera behind the run's ports, handed to the source as its services' spawner.
#pragma once

#include <memory>

#include "station/runs/run_ports.h"
#include "station/source/run_context.h"

namespace orx::station::runs {

// The run's view of the source the context belongs to (held weakly) and of the camera.
RunPorts station_run_ports(const std::shared_ptr<source::StationRunContext>& run,
                           std::shared_ptr<live_camera::StationCamera> camera);

// The spawner through which "start" and "continue" start the run thread.
source::StationRunSpawner station_run_spawner();

}  // namespace orx::station::runs