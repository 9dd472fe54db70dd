// The live commands and the `orxframe` scheme as the command layer serves them: each body decodes
// its arguments, calls the live session, maps its error and writes its reply; nothing here knows how
// frames stream.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "core/command_table.h"
#include "core/native_state.h"
#include "live_session/live_commands.h"
#include "live_session/live_replies.h"
#include "live_session/live_command_module.h"
#include "live_session/strict_session.h"

namespace orx::live_session {
namespace {

using host::Invoke;
using host::Outcome;

struct StartLiveSessionArgs {
  static constexpr std::string_view record_name = "StartLiveSessionRequest";
  std::string serial;
  uint32_t primaryStreamId = 0;
  uint64_t primaryProfileIndex = 0;
  uint64_t leftProfileIndex = 0;
  uint64_t rightProfileIndex = 0;
  template <class V>
  void fields(V& v) {
    v("serial", serial);
    v("primaryStreamId", primaryStreamId);
    v("primaryProfileIndex", primaryProfileIndex);
    v("leftProfileIndex", leftProfileIndex);
    v("rightProfileIndex", rightProfileIndex);
  }
};

// Every body answers its failures through core::command_failure; this overload takes a record that
// is already mapped.
Outcome failure(const CommandErrorRecord& error) {
  return core::command_failure(error);
}
// A live-session error is first turned into its command record by map_live_session_error, so both
// kinds of failure reach the page in one shape.
Outcome failure(const LiveSessionError& error) {
  return failure(map_live_session_error(error));
}

// A poll's reply: null when it had nothing to hand out.
template <class T>
Outcome reply_or_null(const std::optional<T>& polled, ordered_json (*reply)(const T&)) {
  // An empty poll answers JSON null rather than an empty object, so the page can tell "nothing
  // new" from a reply.
  if (!polled) return Outcome::json(nullptr);
  // The reply is sent as ordered JSON, which keeps the key order the reply function built.
  return Outcome::ordered(reply(*polled));
}

// Assumes the "state" argument resolves to a NativeState whose live slot is set; a null slot
// pointer would be dereferenced here.
LiveSessionSlot& slot_of(const Invoke& call) {
  return *call.state<core::NativeState>("state")->live;
}

// The optional `waitMs` of the two polls: how long a poll that has nothing to answer may wait for the
// next frame (clamped by the poll to its longest wait); absent or null answers at once.
std::chrono::milliseconds poll_wait(const Invoke& call) {
  const auto wait = call.arg<std::optional<uint32_t>>("waitMs");
  // Absent or null becomes 0 ms, a poll that answers at once; any larger request is cut to
  // kMaxPollWait before it reaches the poll.
  return std::min(std::chrono::milliseconds(wait.value_or(0)), kMaxPollWait);
}

// The recording stops of the call's state: a new session stops whatever records, a stopped session
// its own recording first.
StopActiveRecordingHook stop_active_recording_of(const std::shared_ptr<core::NativeState>& state) {
  // The hook holds the NativeState by shared pointer, so the state stays alive for as long as a
  // session holds the hook.
  return [state] { return state->control.stop_recording(); };
}

StopRecordingHook stop_recording_of(const std::shared_ptr<core::NativeState>& state) {
  // Same ownership as the active-recording hook; this one stops only the recording of the given
  // session id.
  return [state](std::string_view id) { return state->control.stop_recording_of(id); };
}

// The returned callable holds `state` by reference, so it must not outlive the NativeState. It
// runs `body` under the SDK lock and passes a null context when none was made, with the SDK's init
// error.
WithDeviceLibrary device_library_of(core::NativeState& state) {
  return [&state](const DeviceLibraryBody& body) -> StartResult {
    auto held = state.sdk.lock_unless_poisoned();
    // A poisoned SDK lock answers the lock error without calling `body` at all.
    if (!held) return core::sdk_state_lock_error();
    orx_context* context = (*held)->context ? (*held)->context->handle : nullptr;
    return body(context, (*held)->init_error);
  };
}

}  // namespace

std::shared_ptr<FrameRoutes> frame_routes(host::StateRegistry& states) {
  // Returns the routes already managed, or manages a new one and reads it back, so every caller
  // gets the registry's own instance.
  if (auto routes = states.get<FrameRoutes>()) return routes;
  states.manage(std::make_shared<FrameRoutes>());
  return states.get<FrameRoutes>();
}

void register_live_commands(core::CommandRegistry& registry) {
  // The renders of the live view and of the scheme share one workspace, as they render one stream.
  auto workspace = std::make_shared<depth_rendering::DepthRenderWorkspace>();
  // The session stop and the frame handler are installed only when a NativeState is registered;
  // the command bodies below are registered either way.
  if (auto state = registry.app().states.get<core::NativeState>()) {
    state->control.set_session_stop([slot = state->live]() -> std::optional<CommandErrorRecord> {
      // A failed stop is answered as its mapped command record; success is nullopt.
      if (auto failed = stop_current_live_session(*slot)) return map_live_session_error(*failed);
      return std::nullopt;
    });
    // The handler keeps only a weak pointer to the slot, so it does not keep the live slot alive
    // on its own.
    std::weak_ptr<LiveSessionSlot> weak_slot = state->live;
    registry.app().set_frame_handler([weak_slot, workspace, routes = frame_routes(registry.app().states)](
                                         host::FrameRequest request, host::FrameResponder responder) {
      host::FrameResponse response;
      // Once the slot is gone, every request gets the fixed 410 "frame replaced" text in the else
      // branch, the same words serve_frame_uri uses for a replaced frame.
      if (auto slot = weak_slot.lock()) {
        PointCloudBuilder point_cloud;
        // The builder is copied out under its guard for each request, so the guard is not held
        // while the route runs. A poisoned guard leaves the builder empty, and the route then
        // behaves as if no point-cloud module had set one.
        if (auto held = routes->point_cloud.lock_unless_poisoned()) point_cloud = **held;
        // A fresh source per request, over the shared render workspace.
        LiveFrameUriSource source(*slot, *workspace, std::move(point_cloud));
        FrameUriResponse r = serve_frame_uri(source, request.path, request.query);
        response = host::FrameResponse{r.status, std::move(r.headers), std::move(r.body)};
      } else {
        response.status = 410;
        const std::string text = "frame replaced";
        response.body.assign(text.begin(), text.end());
      }
      // Both branches reach this single respond, so each request is answered exactly once.
      responder.respond(std::move(response));
    });
  }

  registry.register_body("start_live_session", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    const auto args = call.arg<StartLiveSessionArgs>("request");
    const StartLiveSessionRequest request{args.serial, args.primaryStreamId, args.primaryProfileIndex,
                                          args.leftProfileIndex, args.rightProfileIndex};
    // The start gets the device library under the SDK lock, and a hook that stops whatever is
    // recording before a new session takes over.
    StartResult r =
        start_strict_session(*state->live, device_library_of(*state), stop_active_recording_of(state), request);
    if (!r) return failure(r.error());
    return Outcome::json(*r);
  });

  registry.register_body("poll_live_frame_set", [](const Invoke& call) {
    auto& slot = slot_of(call);
    const auto session_id = call.arg<std::string>("sessionId");
    const auto after = call.arg<std::optional<std::string>>("afterFrameSetId");
    // An empty afterFrameSetId is passed through as an empty view; the poll treats it like an
    // absent one.
    auto r = poll_live_frame_set(slot, session_id, after ? std::optional<std::string_view>(*after) : std::nullopt,
                                 poll_wait(call));
    if (!r) return failure(r.error());
    return reply_or_null(r.value(), frame_set_reply);
  });

  registry.register_body("get_live_frame_set_member_bytes", [](const Invoke& call) {
    auto& slot = slot_of(call);
    auto r = get_live_frame_set_member_bytes(slot, call.arg<std::string>("sessionId"),
                                             call.arg<std::string>("frameSetId"), call.arg<uint32_t>("streamId"));
    if (!r) return failure(r.error());
    return Outcome::raw(std::move(r.value()));
  });

  registry.register_body("sample_live_frame_set_depth", [](const Invoke& call) {
    auto& slot = slot_of(call);
    auto r = sample_live_frame_set_depth(slot, call.arg<std::string>("sessionId"), call.arg<std::string>("frameSetId"),
                                         call.arg<uint32_t>("x"), call.arg<uint32_t>("y"));
    if (!r) return failure(r.error());
    return Outcome::ordered(depth_sample_reply(r.value()));
  });

  registry.register_body("stop_live_session", [](const Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    if (auto err = stop_live_session(*state->live, call.arg<std::string>("sessionId"), stop_recording_of(state)))
      return failure(*err);
    return Outcome::json(nullptr);
  });

  registry.register_body("poll_live_stream_frames", [](const Invoke& call) {
    auto& slot = slot_of(call);
    // Absent streamIds falls back to streams 1 to 4 in the poll, and absent activeStreamIds to the
    // requested set.
    auto r = poll_live_stream_frames(
        slot, call.arg<std::string>("sessionId"), call.arg<std::optional<std::vector<uint32_t>>>("streamIds"),
        call.arg<std::optional<std::vector<uint32_t>>>("activeStreamIds"), poll_wait(call));
    if (!r) return failure(r.error());
    return reply_or_null(r.value(), stream_frames_reply);
  });

  registry.register_body("get_live_stream_frame_bytes", [](const Invoke& call) {
    auto& slot = slot_of(call);
    auto r = live_stream_frame_bytes(slot, call.arg<std::string>("sessionId"), call.arg<uint32_t>("streamId"),
                                     call.arg<std::string>("token"));
    if (!r) return failure(r.error());
    return Outcome::raw(std::move(r.value()));
  });

  registry.register_body("get_live_session_statistics", [](const Invoke& call) {
    auto& slot = slot_of(call);
    auto r = get_live_session_statistics(slot, call.arg<std::string>("sessionId"));
    if (!r) return failure(r.error());
    return Outcome::ordered(statistics_reply(r.value()));
  });

  registry.register_body("get_live_depth_rgba", [workspace](const Invoke& call) {
    auto& slot = slot_of(call);
    const auto session_id = call.arg<std::string>("sessionId");
    const auto stream_id = call.arg<uint32_t>("streamId");
    const auto token = call.arg<std::string>("token");
    // The options argument is serialised back to JSON text so that it goes through the same parser
    // as the scheme's "options" query value. A value that fails to parse is thrown as an argument
    // error, not answered as a command failure.
    const auto options = depth_rendering::parse_depth_render_options(call.arg<host::Json>("options").dump());
    if (!options)
      throw host::ArgumentError("options", call.command(), "invalid value: expected struct DepthRenderOptions");
    const auto palette = call.arg<std::vector<uint8_t>>("palette");
    // Renders with the workspace shared with the scheme's handler, so a page using both gets one
    // continuing render state per session.
    auto r = render_live_depth_rgba(slot, *workspace, session_id, stream_id, token, *options, palette);
    if (!r) return failure(r.error());
    return Outcome::raw(depth_rendering::encode_depth_rgba_payload(std::move(r.value())));
  });
}

}  // namespace orx::live_session
