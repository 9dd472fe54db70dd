// Adapters between the command bridge and the accuracy probe. The probe's own failures are answers
// ({"ok": false, "error"}); only a probe task that throws fails the call, with a plain text.
#include "accuracy/accuracy_commands.h"

#include "accuracy/accuracy_probe.h"
#include "accuracy/station_info.h"
#include "core/native_state.h"
#include "host/invoke.h"

namespace orx::accuracy {
namespace {

// The request argument as the command sees it: fields hands each member with its camelCase wire
// name to the visitor V. The optional members map one to one onto AccuracyProbeRequest.
struct AccuracyProbeRequestDto {
  static constexpr std::string_view record_name = "AccuracyProbeRequestDto";
  std::string sessionId;
  uint32_t left = 0, top = 0, width = 0, height = 0;
  std::optional<double> currentDistanceMm, baselineMm;
  std::optional<uint32_t> frames, warmupFrames;
  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("left", left);
    v("top", top);
    v("width", width);
    v("height", height);
    v("currentDistanceMm", currentDistanceMm);
    v("baselineMm", baselineMm);
    v("frames", frames);
    v("warmupFrames", warmupFrames);
  }
};

// Crosses from nlohmann::json to host::Json by printing the value and parsing the text again, so
// the host gets the numbers exactly as nlohmann prints them.
host::Json to_host(const nlohmann::json& value) {
  return host::Json::parse(value.dump());
}

}  // namespace

// One board is created per registration and captured by both lambdas, so a progress call sees the
// probe that a run call posted.
void register_accuracy_commands(core::CommandRegistry& registry) {
  auto board = std::make_shared<ProbeBoard>();
  registry.register_body("run_accuracy_probe", [board](const host::Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    const AccuracyProbeRequestDto dto = call.arg<AccuracyProbeRequestDto>("request");
    ProbeOptions options;
    // Station info is optional. Without it, or without any of its callbacks, the probe keeps its
    // defaults: no config path, no station baseline, and out/accuracy as the folder.
    if (auto station = call.app().states.get<StationInfo>()) {
      if (station->config_path) options.station_config_path = station->config_path();
      if (station->output_root)
        options.result_folder = accuracy_result_folder(station->output_root(options.station_config_path));
      options.station_baseline = station->baseline;
    }
    const AccuracyProbeRequest request{dto.sessionId,         dto.left,       dto.top,    dto.width,       dto.height,
                                       dto.currentDistanceMm, dto.baselineMm, dto.frames, dto.warmupFrames};
    try {
      auto outcome = accuracy_probe_main(*state->live, *board, request, options);
      // A probe failure is still a successful call; the front end reads ok false and the message.
      if (!outcome) return host::Outcome::json(host::Json{{"error", outcome.error().message}, {"ok", false}});
      return host::Outcome::json(host::Json{{"ok", true}, {"result", to_host(outcome.value())}});
    } catch (const std::exception& e) {
      return host::Outcome::failure(host::Json(std::string("accuracy sampling thread exited abnormally: ") + e.what()));
    }
  });
  registry.register_body("accuracy_probe_progress", [board](const host::Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    const std::string session_id = call.arg<std::string>("sessionId");
    // Progress is always returned as a JSON answer; an unknown session shows up inside it as ok
    // false.
    return host::Outcome::json(to_host(accuracy_probe_progress(*state->live, *board, session_id)));
  });
}

}  // namespace orx::accuracy
