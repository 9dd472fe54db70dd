// Registration of the live commands and the `orxframe` handler with the command layer.
#pragma once

#include "core/command_table.hpp"
#include "live_commands.h"
#include "strict_session.h"

namespace orx::live {

// Registers start/stop, frame-set and stream-frame reads, statistics, rendered depth and snapshots,
// installs the `orxframe` handler over NativeState's live slot and its tear-down stop.
void register_live_commands(app::CommandRegistry& registry);

// The recording module hands in how a session start stops the active recording and how a session
// stop stops that session's recording.
void set_recording_stop_hooks(StopActiveRecordingHook stop_active, StopRecordingHook stop_for_session);

// The point-cloud module hands in the builder of the `orxframe` point-cloud route; until then the route
// answers the session's lookup errors and then POINT_CLOUD_UNAVAILABLE.
void set_point_cloud_builder(PointCloudBuilder builder);

}  // namespace orx::live
