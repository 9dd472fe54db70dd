// The hardware station and the station camera behind the calibration run's ports; see
// run_station_port.h.
#include "station/source/run_station_port.h"

#include <variant>

#include "station/live_camera/station_camera.h"
#include "station/runs/run_computation.h"

namespace orx::station::source {

namespace {

// Adapts the arm session, station log and upload parts to the run's station port. It keeps
// references to the arm and the log, which must therefore outlive any run holding this port, and
// its own copy of the upload parts.
class ArmSessionRunStation final : public runs::RunStation {
 public:
  ArmSessionRunStation(ArmSession& arm, StationLog& log, const UploadParts& upload)
      : arm_(arm), log_(log), upload_(upload) {}

  Result<JointMoveReport, StationError> move_to_pose(const ArmClaim& run, const std::string& label,
                                                     const Counts6& counts, uint16_t speed) override {
    // Every move goes through move_for_run. Under the arm lock, that checks that this run's claim
    // still owns the arm before it claims a handoff for the move.
    return move_for_run(arm_, run, label, counts, speed);
  }
  Status<StationError> enter_computation(const ArmClaim& run) override {
    // The lock is taken before the claim is checked, so a stop that hands the claim back cannot
    // land between the check and entering the computation.
    auto held = arm_.hold();
    if (!run.held())
      return fail(StationError::busy("enter calibration computation",
                                     "the calibration run no longer holds the arm (it was stopped and handed back)",
                                     ArmOwnerKind::run));
    return runs::enter_computation(held.owner());
  }
  Result<runs::ParkReport, StationError> end_calibration_run(ArmClaim run, runs::RunEnd end) override {
    return source::end_calibration_run(arm_, log_, std::move(run), end);
  }
  void push_station_log(std::string line) override { log_.push(std::move(line)); }
  Status<std::string> start_upload() override {
    auto started = upload_calibration(upload_, DeployRequest{});
    // Upload errors are reduced to their text, since the run's port carries only a string.
    if (!started) return fail(bridge_error_text(started.error()));
    return Done{};
  }

 private:
  ArmSession& arm_;
  StationLog& log_;
  UploadParts upload_;
};

class StationRunCamera final : public runs::RunCamera {
 public:
  explicit StationRunCamera(std::shared_ptr<live_camera::StationCamera> camera) : camera_(std::move(camera)) {}
  Result<std::pair<runs::EyeImage, runs::EyeImage>, std::string> grab_pair() override {
    // Passing the previous grab's mark asks for a newer frame set; the first grab passes none.
    // last_ changes only on success, so after a failed grab the next one still waits past the same
    // mark.
    auto pair = camera_->fresh_pair(last_);
    if (!pair) return fail(pair.error().message);
    last_ = std::move(pair->mark);
    return std::make_pair(station_eye_image(std::move(pair->left)), station_eye_image(std::move(pair->right)));
  }
  std::optional<std::string> capture_failure() override { return camera_->capture_failure(); }

 private:
  std::shared_ptr<live_camera::StationCamera> camera_;
  std::optional<live_camera::FrameSetMark> last_;  // the frame set of this run's previous grab
};

}  // namespace

runs::EyeImage station_eye_image(live_camera::PaneImage image) {
  if (auto* jpeg = std::get_if<live_camera::JpegImage>(&image))
    return runs::EyeImage{runs::EyeImage::Kind::encoded, std::move(jpeg->bytes)};
  // Any image that is not JPEG becomes a depth eye with no bytes: the depth samples are not kept.
  return runs::EyeImage{runs::EyeImage::Kind::depth, {}};
}

std::shared_ptr<runs::RunCamera> station_run_camera(std::shared_ptr<live_camera::StationCamera> camera) {
  return std::make_shared<StationRunCamera>(std::move(camera));
}

runs::RunPorts station_run_ports(ArmSession& arm, StationLog& log, const UploadParts& upload,
                                 std::shared_ptr<live_camera::StationCamera> camera) {
  runs::RunPorts ports;
  auto station = std::make_shared<ArmSessionRunStation>(arm, log, upload);
  // The station is built once per call, and the factory returns that same shared instance every
  // time it is invoked.
  ports.station = [station]() -> std::shared_ptr<runs::RunStation> { return station; };
  if (camera) ports.camera = station_run_camera(std::move(camera));
  return ports;
}

}  // namespace orx::station::source
