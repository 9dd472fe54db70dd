// Starting a strict live session on a camera: the device checks and strict profile rules, the
// library's strict pipeline, and the acquisition source that drains it on the session's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "live_session/live_session.h"
#include "orx.h"

namespace orx::live_session {

struct StartLiveSessionRequest {
  std::string serial;
  uint32_t primary_stream_id = 0;
  uint64_t primary_profile_index = 0;
  uint64_t left_profile_index = 0;
  uint64_t right_profile_index = 0;
};

using StartResult = base::Result<std::string, CommandErrorRecord>;

// The device-library member of the application state: runs `body` with its lock held and hands it the
// context (null when none) and the stored initialisation error; answers the poisoned-lock error itself.
using DeviceLibraryBody =
    std::function<StartResult(orx_context* context, const std::optional<std::string>& init_error)>;
using WithDeviceLibrary = std::function<StartResult(const DeviceLibraryBody& body)>;

// Stops the active recording, whatever its session; its error when that fails.
using StopActiveRecordingHook = std::function<std::optional<CommandErrorRecord>()>;

// The whole start sequence under the lifecycle lock; the new session id, or the command error.
StartResult start_strict_session(LiveSessionSlot& slot, const WithDeviceLibrary& device_library,
                                 const StopActiveRecordingHook& stop_active_recording,
                                 const StartLiveSessionRequest& request);

// The library's last-error text of a failed call, or "SDK status {}".
std::string sdk_status_text(orx_status status);

// The acquisition source over a started strict pipeline, which it owns.
std::unique_ptr<AcquisitionSource> make_pipeline_source(orx_pipeline* pipeline, uint32_t primary_stream_id);

}  // namespace orx::live_session