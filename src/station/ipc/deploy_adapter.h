// Plugs the board deployment (ssh and scp) in as the hardware source's deploy transport.
#pragma once

namespace orx::station::ipc {

// Installs the factory that makes every hardware source's transport from the board deployment.
void install_board_deploy_transport();

}  // namespace orx::station::ipc