// The recording commands on the host's bridge: start_recording (asynchronous), stop_recording and
// get_recording_status over the application's Recorder, whose stop joins the session control's order.
#include <memory>
#include <string>

#include "core/command_error.h"
#include "core/command_table.h"
#include "core/native_state.h"
#include "core/path_argument.h"
#include "host/app_context.h"
#include "host/json_args.h"
#include "recording/recording_session.h"

namespace orx::recording {
namespace {

// The front end's argument record; keys matched exactly, other keys ignored.
struct StartRecordingArgs {
  static constexpr std::string_view record_name = "StartRecordingRequest";
  std::string sessionId;
  std::string serial;
  std::optional<std::string> destination;
  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("serial", serial);
    v("destination", destination);
  }
};

host::Outcome status_outcome(const StatusOrError& result) {
  if (!result) return core::command_failure(result.error());
  const auto& status = result.value();
  if (!status) return host::Outcome::json(nullptr);
  return host::Outcome::ordered(serialize_recording_status(*status));
}

}  // namespace

void register_recording_commands(core::CommandRegistry& registry) {
  auto state = registry.app().states.get<core::NativeState>();
  if (!state) return;
  auto recorder = std::make_shared<Recorder>(state->live);
  // The recording stops first: before a new session, before a stopped or unplugged session's, and at
  // tear-down. The control keeps the recorder for that last stop.
  state->control.set_recording_stop([recorder](std::optional<std::string_view> session_id) {
    return stop_recording_in_order(*recorder, session_id);
  });
  state->control.set_recording_finish([recorder] { return finish_recording_in_order(*recorder); });

  // Asynchronous: the dispatcher already runs it as a task, so the blocking calibration check never
  // holds the window's thread.
  registry.register_body("start_recording", [recorder](const host::Invoke& call) -> host::Outcome {
    const auto args = call.arg<StartRecordingArgs>("request");
    if (args.destination) {
      if (auto problem =
              core::path_argument_problem(*args.destination, core::PathUse::Write, "recording destination")) {
        auto e = map_recording_error(RecordingError{RecordingError::Kind::DestinationInvalid, {}});
        e.raw = *problem;
        return core::command_failure(e);
      }
    }
    try {
      auto result = start_recording(*recorder, {args.sessionId, args.serial, args.destination});
      if (!result) return core::command_failure(result.error());
      return host::Outcome::ordered(serialize_recording_status(result.value()));
    } catch (const std::exception& e) {
      return core::command_failure(
          core::command_error_with_message("RECORDING_CALIBRATION_FAILED", core::ErrorSubsystem::Record, e.what()));
    }
  });
  registry.register_body("stop_recording", [recorder](const host::Invoke& call) {
    return status_outcome(stop_recording(*recorder, call.arg<std::string>("sessionId")));
  });
  registry.register_body("get_recording_status", [recorder](const host::Invoke& call) {
    return status_outcome(get_recording_status(*recorder, call.arg<std::string>("sessionId")));
  });
}

}  // namespace orx::recording