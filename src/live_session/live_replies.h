// The replies of the live commands, written from the session's records at the command layer: the
// keys in the order the page has always read them, ids and counters as decimal texts.
#pragma once

#include <nlohmann/json.hpp>

#include "live_session/live_commands.h"

namespace orx::live_session {

using ordered_json = nlohmann::ordered_json;

ordered_json frame_set_reply(const FrameSetPoll& poll);
ordered_json stream_frames_reply(const StreamFramesPoll& poll);
ordered_json depth_sample_reply(const DepthSample& sample);
ordered_json statistics_reply(const LiveStatisticsRecord& record);

}  // namespace orx::live_session
