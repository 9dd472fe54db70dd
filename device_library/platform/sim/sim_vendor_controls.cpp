// The simulated camera's vendor-control channel: depth intrinsics from its description, exposure
// and depth filter kept on the attached camera. A camera described with `vendor_controls = false`
// offers no channel at all.
#include "platform/sim/sim_calibration.h"
#include "platform/sim/sim_control_faults.h"
#include "platform/sim/sim_file_service.h"
#include "platform/sim/sim_registry.h"
#include "platform/vendor_controls.h"

namespace orx::platform {
namespace {

// Serves vendor controls for one simulated camera, working on state held by the SimCamera. Every
// call first fails with an I/O error once the camera has detached. Exposure and depth-filter calls
// may then fail with a message from the camera's control faults, which are read once when the
// channel is built. Intrinsics are the description's depth intrinsics scaled to the asked size.
// The calibration archive is either one installed over the file service or one built from the
// description. Getters keep the record header the caller filled in, while setters stamp the
// current record size before storing.
class SimVendorControls final : public VendorControlChannel {
 public:
  explicit SimVendorControls(std::shared_ptr<sim::SimCamera> camera)
      : camera_(std::move(camera)), faults_(sim::control_faults_of(camera_->config())) {}

  // An unknown link fails before any scaling. For example, with depth intrinsics of 640x480, fx
  // 600 and cx 320, a request for 1280x720 gives sx 2 and sy 1.5, so fx becomes 1200, cx becomes
  // 640, and fy and cy are multiplied by 1.5. A zero width or height in the description leaves
  // that axis unscaled.
  VendorResult get_intrinsics(const std::string& symbolic_link, uint32_t width, uint32_t height,
                              orx_intrinsics& out) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    const sim::SimCaptureInterface* capture = find_interface(symbolic_link);
    if (capture == nullptr) {
      return VendorResult::failure(ORX_STATUS_NOT_FOUND, "camera has no capture interface with this link");
    }
    // The eyes share the depth sensor's optics; other geometries scale the depth intrinsics.
    const orx_intrinsics& depth = camera_->config().depth_intrinsics;
    const float sx = depth.width == 0 ? 1.0f : static_cast<float>(width) / static_cast<float>(depth.width);
    const float sy = depth.height == 0 ? 1.0f : static_cast<float>(height) / static_cast<float>(depth.height);
    out.width = width;
    out.height = height;
    out.fx = depth.fx * sx;
    out.fy = depth.fy * sy;
    out.cx = depth.cx * sx;
    out.cy = depth.cy * sy;
    return VendorResult::success();
  }

  VendorResult get_exposure(orx_exposure_config& out) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    if (faults_.exposure_read_error) return VendorResult::failure(ORX_STATUS_IO_ERROR, *faults_.exposure_read_error);
    const orx_exposure_config value = camera_->exposure();
    copy_body(out, value);
    return VendorResult::success();
  }

  VendorResult set_exposure(const orx_exposure_config& config) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    if (faults_.exposure_write_error) return VendorResult::failure(ORX_STATUS_IO_ERROR, *faults_.exposure_write_error);
    // The fault settings may change the value before it is stored. The size is stamped after that
    // step, so the stored record carries ORX_EXPOSURE_CONFIG_SIZE whatever header the caller sent.
    orx_exposure_config value = sim::exposure_as_stored(faults_, config);
    value.size = ORX_EXPOSURE_CONFIG_SIZE;
    camera_->set_exposure(value);
    return VendorResult::success();
  }

  VendorResult get_depth_filter(orx_depth_filter_config& out) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    if (faults_.depth_filter_read_error) {
      return VendorResult::failure(ORX_STATUS_IO_ERROR, *faults_.depth_filter_read_error);
    }
    const orx_depth_filter_config value = camera_->depth_filter();
    copy_body(out, value);
    return VendorResult::success();
  }

  VendorResult set_depth_filter(const orx_depth_filter_config& config) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    if (faults_.depth_filter_write_error) {
      return VendorResult::failure(ORX_STATUS_IO_ERROR, *faults_.depth_filter_write_error);
    }
    // As with exposure, the fault step runs first and the size stamp last.
    orx_depth_filter_config value = sim::depth_filter_as_stored(faults_, config);
    value.size = ORX_DEPTH_FILTER_CONFIG_SIZE;
    camera_->set_depth_filter(value);
    return VendorResult::success();
  }

  VendorResult read_calibration_archive(std::vector<uint8_t>& out) override {
    if (const VendorResult gone = check_attached(); !gone.ok()) return gone;
    // The description's flag decides whether any archive exists at all; only when it does is an
    // installed package preferred.
    if (!camera_->config().calibration_archive) {
      return VendorResult::failure(ORX_STATUS_NOT_FOUND, "camera holds no calibration archive");
    }
    // A calibration package installed over the file service replaces the archive the camera came with.
    if (auto installed = sim::installed_calibration_archive(camera_)) {
      out = std::move(*installed);
      return VendorResult::success();
    }
    out = sim::make_calibration_archive(camera_->config());
    return VendorResult::success();
  }

 private:
  // Fills the body of a record whose header the caller set; the header stays the caller's.
  template <typename Record>
  static void copy_body(Record& out, const Record& value) {
    // For example, a caller passing size 12 and version 1 gets the stored body back with size 12
    // and version 1, whatever the stored record's header holds.
    const uint32_t size = out.size;
    const uint32_t version = out.version;
    out = value;
    out.size = size;
    out.version = version;
  }

  VendorResult check_attached() const {
    if (camera_->attached()) return VendorResult::success();
    return VendorResult::failure(ORX_STATUS_IO_ERROR, "camera is no longer connected");
  }

  const sim::SimCaptureInterface* find_interface(const std::string& link) const {
    for (const sim::SimCaptureInterface& capture : camera_->config().interfaces) {
      if (capture.symbolic_link == link) return &capture;
    }
    return nullptr;
  }

  std::shared_ptr<sim::SimCamera> camera_;
  sim::SimControlFaults faults_;
};

}  // namespace

VendorChannelOpen open_vendor_control_channel(const std::string& serial) {
  std::shared_ptr<sim::SimCamera> camera = sim::find_attached_camera(serial);
  if (!camera) return {false, nullptr};
  // A camera without vendor controls reports true with no channel, unlike an unattached serial,
  // which reports false.
  if (!camera->config().vendor_controls) return {true, nullptr};
  return {true, std::make_unique<SimVendorControls>(std::move(camera))};
}

}  // namespace orx::platform
