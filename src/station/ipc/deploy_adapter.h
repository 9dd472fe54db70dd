// Plugs the board deployment (ssh and scp) in as the hardware source's deploy transport.
#pragma once

#include <memory>

#include "station/deploy/board_uploads.h"
#include "station/source/board_upload.h"
#include "station/source/deploy_transport.h"

namespace orx::station::ipc {

// The factory that makes every hardware source's transport from the board deployment, each following its
// uploads in `uploads` (none: not followed).
source::DeployTransportFactory board_deploy_transport_factory(std::shared_ptr<deploy::BoardUploads> uploads = nullptr);

// The commands and staging folders of the uploads followed in `uploads`, as the upload's owner ends them.
std::shared_ptr<source::UploadCommands> board_upload_commands(std::shared_ptr<deploy::BoardUploads> uploads);

}  // namespace orx::station::ipc
