// The vocabulary of a board deployment: the request and the success outcome (shared with the station
// source, deploy_request.h). The two forms of error (the board left untouched, or files possibly replaced)
// and the board address as it was found are the board's own (board/board_types.h).
#pragma once

#include "board/board_types.h"
#include "station/deploy/deploy_request.h"

namespace orx::station::deploy {

// Deployment is built on the board's runners, address rules and discovery and speaks their vocabulary.
using namespace orx::board;

}  // namespace orx::station::deploy
