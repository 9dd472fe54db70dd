// Registration of the live commands and the `orxframe` handler with the command layer.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "core/command_table.h"
#include "host/state.h"
#include "core/native_state.h"
#include "live_session/live_commands.h"
#include "live_session/strict_session.h"

namespace orx::live_session {

// Registers start/stop, frame-set and stream-frame reads, statistics and rendered depth,
// installs the `orxframe` handler over NativeState's live slot, and hands the session's stop to the
// state's SessionControl (whose recording stops the start and the stop use in turn).
void register_live_commands(core::CommandRegistry& registry);

// The routes other modules add to the `orxframe` scheme, kept in the application's managed state so
// that neither module needs the other: the point-cloud module sets its builder there; until it does,
// the route answers the session's lookup errors and then POINT_CLOUD_UNAVAILABLE.
struct FrameRoutes {
  base::Guarded<PointCloudBuilder> point_cloud;
};
// The application's FrameRoutes, made by whichever module asks first.
std::shared_ptr<FrameRoutes> frame_routes(host::StateRegistry& states);

}  // namespace orx::live_session