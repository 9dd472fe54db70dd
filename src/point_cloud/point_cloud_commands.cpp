// Adapters between the command bridge and the point-cloud work: the requests as the bridge reads
// them, the work on the asynchronous command pool, and the replies. A task that throws becomes a
// retryable point-cloud failure rather than a dropped call.
#include "point_cloud/point_cloud_commands.h"

#include <exception>
#include <optional>

#include "base/exception_text.h"
#include "core/command_error.h"
#include "core/native_state.h"
#include "core/path_argument.h"
#include "host/invoke.h"
#include "live_session/live_command_module.h"

namespace orx::point_cloud {
namespace {

struct PointCloudRequestArgs {
  static constexpr std::string_view record_name = "PointCloudRequest";
  std::string sessionId, frameSetId;
  uint32_t decimation = 0, minimumDepthMm = 0, maximumDepthMm = 0;
  template <class V>
  void fields(V& v) {
    v("sessionId", sessionId);
    v("frameSetId", frameSetId);
    v("decimation", decimation);
    v("minimumDepthMm", minimumDepthMm);
    v("maximumDepthMm", maximumDepthMm);
  }
  PointCloudRequest to_request() const { return {sessionId, frameSetId, decimation, minimumDepthMm, maximumDepthMm}; }
};

struct ExportRequestArgs {
  static constexpr std::string_view record_name = "ExportPointCloudRequest";
  std::string path;
  PointCloudRequestArgs cloud;
  template <class V>
  void fields(V& v) {
    v("path", path);
    cloud.fields(v);
  }
};

host::Outcome task_failure(const std::string& what) {
  core::CommandError e = core::command_error_from_string("POINT_CLOUD_PROCESS_FAILED", core::ErrorSubsystem::PointCloud,
                                                         std::string("point-cloud task failed: ") + what);
  return core::command_failure(e);
}

template <class Work>
host::Outcome guarded_task(Work&& work) {
  try {
    return work();
  } catch (...) {
    return task_failure(base::exception_text(std::current_exception(), "unknown failure"));
  }
}

}  // namespace

nlohmann::ordered_json export_reply_json(const ExportResult& result) {
  nlohmann::ordered_json reply;
  reply["frameSetId"] = result.frame_set_id;
  reply["path"] = result.path;
  reply["pointCount"] = result.point_count;
  reply["unit"] = "metres";
  reply["coordinateSystem"] = "+X right, +Y down, +Z forward";
  return reply;
}

void register_point_cloud_commands(core::CommandRegistry& registry) {
  // One filter cache for the command, the export and the `orxframe` point-cloud route, which builds
  // the same payload as the command.
  auto cache = std::make_shared<PointCloudFilterCache>();
  if (auto route = live_session::frame_routes(registry.app().states)->point_cloud.lock_unless_poisoned())
    **route = frame_uri_point_cloud_builder(cache);
  registry.register_body("get_live_point_cloud", [cache](const host::Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    const PointCloudRequest request = call.arg<PointCloudRequestArgs>("request").to_request();
    auto live = state->live;
    return guarded_task([&] {
      auto result = point_cloud_task_body(*live, *cache, request);
      if (!result) return core::command_failure(result.error());
      return host::Outcome::raw(std::move(result.value()));
    });
  });
  registry.register_body("export_live_point_cloud", [cache](const host::Invoke& call) {
    auto state = call.state<core::NativeState>("state");
    const ExportRequestArgs args = call.arg<ExportRequestArgs>("request");
    if (auto problem = core::path_argument_problem(args.path, core::PathUse::Write, "point-cloud export path")) {
      auto e =
          core::command_error_from_string("POINT_CLOUD_PROCESS_FAILED", core::ErrorSubsystem::PointCloud, *problem);
      e.retryable = false;
      return core::command_failure(e);
    }
    // `newer`: the frame set named, or whichever has replaced it. A retry after "replaced" asks for that,
    // as the newest one's id would already be stale on a busy machine by the time it came back.
    ExportPointCloudRequest request{args.path, args.cloud.to_request()};
    request.cloud.or_newer = call.arg<std::optional<bool>>("newer").value_or(false);
    auto live = state->live;
    return guarded_task([&] {
      auto result = export_point_cloud_task_body(*live, *cache, request);
      if (!result) return core::command_failure(result.error());
      return host::Outcome::ordered(export_reply_json(result.value()));
    });
  });
}

}  // namespace orx::point_cloud