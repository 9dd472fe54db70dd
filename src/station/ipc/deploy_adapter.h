// Plugs the board deployment (ssh and scp) in as the hardware source's deploy transport.
#pragma once

#include "station/source/deploy_transport.h"

namespace orx::station::ipc {

// The factory that makes every hardware source's transport from the board deployment.
source::DeployTransportFactory board_deploy_transport_factory();

}  // namespace orx::station::ipc
