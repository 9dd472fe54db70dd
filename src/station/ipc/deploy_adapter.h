// Plugs the board deployment (ssh and scp) in as the hardware source's deploy transport.
#pragma once

#include <memory>

#include "board/followed_work.h"
#include "station/source/deploy_transport.h"

namespace orx::station::ipc {

// The factory that makes every hardware source's transport from the board deployment, each following its
// commands and staging folders in `work` (the board work owner's; none: not followed).
source::DeployTransportFactory board_deploy_transport_factory(std::shared_ptr<board::FollowedWork> work = nullptr);

}  // namespace orx::station::ipc
