// The board deployment behind the station's deploy transport: requests and outcomes translated
// field by field; see deploy_adapter.h.
#include "station/ipc/deploy_adapter.h"

#include <filesystem>

#include "station/deploy/deploy_transport.h"
#include "station/arm/serial_transport.h"
#include "station/source/deploy_transport.h"

namespace orx::station::ipc {
namespace {

class BoardDeployTransport final : public source::DeployTransport {
 public:
  explicit BoardDeployTransport(std::shared_ptr<const station::deploy::DeployTransport> board)
      : board_(std::move(board)) {}

  bool is_available() override { return board_->is_available(); }
  std::optional<source::DeployError> check_request(const source::DeployRequest& request) override {
    auto refused = board_->check_request(convert(request));
    if (!refused) return std::nullopt;
    return translate(station::deploy::Result<station::deploy::DeployOutcome>(*refused)).error;
  }
  source::DeployOutcome upload(const std::string& package_folder, const source::DeployRequest& request) override {
    return translate(board_->upload(package_folder, convert(request)));
  }
  source::DeployOutcome rollback(const std::string& backup_name, const source::DeployRequest& request) override {
    return translate(board_->rollback(backup_name, convert(request)));
  }

 private:
  static station::deploy::DeployRequest convert(const source::DeployRequest& r) {
    return station::deploy::DeployRequest{r.board_host, r.restore_backup, r.dry_run, r.camera_serial};
  }
  static source::DeployOutcome translate(const station::deploy::Result<station::deploy::DeployOutcome>& result) {
    source::DeployOutcome out;
    if (!result) {
      const auto& e = result.error();
      out.error = source::DeployError{e.message, e.detail.empty() ? std::nullopt : std::optional<std::string>(e.detail),
                                      e.station_code(), e.touched()};
      return out;
    }
    const auto& o = result.value();
    source::DeployReport report{
        .line = o.summary, .detail = o.detail, .target = o.target, .replaced = o.replaced, .dry_run = o.dry_run};
    if (o.dry_run) report.plan = source::DeployPlan{o.target, o.commands, o.summary};
    out.report = std::move(report);
    return out;
  }

  std::shared_ptr<const station::deploy::DeployTransport> board_;
};

}  // namespace

source::DeployTransportFactory board_deploy_transport_factory(std::shared_ptr<deploy::BoardUploads> uploads) {
  return [uploads](const source::DeployTransportSettings& s) -> std::shared_ptr<source::DeployTransport> {
    station::deploy::DeploySettings settings;
    settings.remote_dir = s.board_data_folder;
    settings.backup_base = s.backup_base;
    settings.unit = s.service_unit;
    settings.reload_command = s.restart_command;
    settings.net_class_root = s.network_class_folder;
    // On a simulated USB bus the board's network link sits beside the simulated serial adapters.
    if (auto bus = sim_usb_bus_from_env()) {
      std::error_code ec;
      if (std::filesystem::is_directory(*bus / "class" / "net", ec)) settings.net_class_root = *bus / "class" / "net";
    }
    settings.stamp_override = s.stamp_override;
    settings.confirm_timeout_s = s.confirm_timeout_s;
    settings.confirm_poll_s = s.confirm_poll_s;
    settings.relink_timeout_s = s.relink_timeout_s;
    settings.relink_poll_s = s.relink_poll_s;
    return std::make_shared<BoardDeployTransport>(
        std::make_shared<const station::deploy::DeployTransport>(settings, station::deploy::system_runners(uploads)));
  };
}

}  // namespace orx::station::ipc