// The hardware station source and the station camera behind the calibration run's ports.
#include "station/runs/station_run_adapter.h"

#include <variant>

#include "station/live_camera/station_camera.h"
#include "station/runs/run_computation.h"
#include "station/runs/run_loop.h"
#include "station/source/dispatcher.h"

namespace orx::station::runs {

namespace {

// A new instance is made on each upgrade of the station reference. It keeps the source alive for
// as long as the run holds it, and each method forwards to the source's arm session, run context,
// log or uploader.
class SourceRunStation final : public RunStation {
 public:
  explicit SourceRunStation(std::shared_ptr<source::RealStationSource> source) : source_(std::move(source)) {}

  Result<JointMoveReport, StationError> move_to_pose(const std::string& label, const Counts6& counts,
                                                     uint16_t speed) override {
    return source::move_for_run(source_->arm_session(), source_->run_context(), label, counts, speed);
  }
  Status<StationError> enter_computation() override {
    // The guard from hold() lives until the function returns, so the owner read and the state
    // change in enter_computation happen under the session lock.
    auto held = source_->arm_session().hold();
    return runs::enter_computation(source_->arm_session().owner());
  }
  Status<StationError> end_calibration_run() override {
    return orx::station::source::end_calibration_run(source_->arm_session(), source_->station_log());
  }
  void push_station_log(std::string line) override { source_->station_log().push(std::move(line)); }
  Status<std::string> start_upload() override {
    // A default DeployRequest is the plain deploy the port describes. A refusal reaches the run
    // only as the bridge error's text.
    auto started = source::upload_calibration(source_->upload_parts(), source::DeployRequest{});
    if (!started) return fail(bridge_error_text(started.error()));
    return Done{};
  }

 private:
  std::shared_ptr<source::RealStationSource> source_;
};

// Only a JPEG pane keeps its bytes, as an encoded image; any other pane becomes a depth image with
// no bytes.
EyeImage eye_image(live_camera::PaneImage image) {
  if (auto* jpeg = std::get_if<live_camera::JpegImage>(&image))
    return EyeImage{EyeImage::Kind::encoded, std::move(jpeg->bytes)};
  return EyeImage{EyeImage::Kind::depth, {}};
}

class StationRunCamera final : public RunCamera {
 public:
  explicit StationRunCamera(std::shared_ptr<live_camera::StationCamera> camera) : camera_(std::move(camera)) {}
  Result<std::pair<EyeImage, EyeImage>, std::string> grab_pair() override {
    // The previous grab's mark makes fresh_pair return a newer frame set. The mark is replaced
    // only after a success, so after a failed grab the next one is still compared with the same
    // earlier set.
    auto pair = camera_->fresh_pair(last_);
    if (!pair) return fail(pair.error().message);
    last_ = std::move(pair->mark);
    return std::make_pair(eye_image(std::move(pair->left)), eye_image(std::move(pair->right)));
  }
  std::optional<std::string> capture_failure() override { return camera_->capture_failure(); }

 private:
  std::shared_ptr<live_camera::StationCamera> camera_;
  // Empty before this wrapper's first grab, so the first grab has no earlier frame set to be newer
  // than.
  std::optional<live_camera::FrameSetMark> last_;  // the frame set of this run's previous grab
};

}  // namespace

RunPorts station_run_ports(const std::shared_ptr<source::StationRunContext>& run,
                           std::shared_ptr<live_camera::StationCamera> camera) {
  RunPorts ports;
  // The context is held weakly: once it is gone, the station reference yields null and the run can
  // no longer reach the station.
  std::weak_ptr<source::StationRunContext> weak_run = run;
  ports.station = [weak_run]() -> std::shared_ptr<RunStation> {
    auto run = weak_run.lock();
    if (!run) return nullptr;
    std::shared_ptr<source::RealStationSource> source;
    {
      // source_mutex guards the context's source pointer. Only the weak-pointer upgrade runs under
      // it; the adapter is built after the lock is released.
      std::lock_guard held(run->source_mutex);
      source = run->source.lock();
    }
    if (!source) return nullptr;
    return std::make_shared<SourceRunStation>(std::move(source));
  };
  // Without a camera, ports.camera stays null, which the run reads as no camera link. sleep stays
  // empty (the real clock) and arm_job_bound keeps its default.
  if (camera) ports.camera = std::make_shared<StationRunCamera>(std::move(camera));
  return ports;
}

source::StationRunSpawner station_run_spawner() {
  // The ports are built afresh for each run the source spawns. A spawn failure becomes a
  // station_run_unavailable command error carrying the spawn's text.
  return [](std::shared_ptr<source::StationRunContext> run, source::RunPlan plan,
            std::shared_ptr<live_camera::StationCamera> camera) -> Status<StationCommandError> {
    RunPorts ports = station_run_ports(run, std::move(camera));
    auto started = spawn_station_run(std::move(run), std::move(plan), std::move(ports));
    if (!started) return fail(StationCommandError::make("station_run_unavailable", started.error()));
    return Done{};
  };
}

}  // namespace orx::station::runs
