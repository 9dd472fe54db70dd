// The board deployment behind the station's deploy transport: requests and outcomes translated
// field by field; see deploy_adapter.h.
#include "station/ipc/deploy_adapter.h"

#include <filesystem>

#include "station/deploy/deploy_transport.h"
#include "station/serial_transport.h"
#include "station/source/deploy_transport.h"

namespace orx::station {
namespace {

class BoardDeployTransport final : public DeployTransport {
 public:
  explicit BoardDeployTransport(std::shared_ptr<const deploy::DeployTransport> board) : board_(std::move(board)) {}

  bool is_available() override { return board_->is_available(); }
  DeployOutcome upload(const std::string& package_folder, const DeployRequest& request) override {
    return translate(board_->upload(package_folder, convert(request)));
  }
  DeployOutcome rollback(const std::string& backup_name, const DeployRequest& request) override {
    return translate(board_->rollback(backup_name, convert(request)));
  }

 private:
  static deploy::DeployRequest convert(const DeployRequest& r) {
    return deploy::DeployRequest{r.board_host, r.restore_backup, r.dry_run, r.camera_serial};
  }
  static DeployOutcome translate(const deploy::Result<deploy::DeployOutcome>& result) {
    DeployOutcome out;
    if (!result) {
      const auto& e = result.error();
      out.error = DeployError{e.message, e.detail.empty() ? std::nullopt : std::optional<std::string>(e.detail),
                              e.station_code(), e.touched()};
      return out;
    }
    const auto& o = result.value();
    DeployReport report{o.summary, o.detail, o.target, o.replaced, o.dry_run, std::nullopt};
    if (o.dry_run) report.plan = DeployPlan{o.target, o.commands, o.summary};
    out.report = std::move(report);
    return out;
  }

  std::shared_ptr<const deploy::DeployTransport> board_;
};

}  // namespace

void install_board_deploy_transport() {
  set_deploy_transport_factory([](const DeployTransportSettings& s) -> std::shared_ptr<DeployTransport> {
    deploy::DeploySettings settings;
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
    settings.stamp_override = s.text;
    settings.confirm_timeout_s = s.durations_s[0];
    settings.confirm_poll_s = s.durations_s[1];
    settings.relink_timeout_s = s.durations_s[2];
    settings.relink_poll_s = s.durations_s[3];
    return std::make_shared<BoardDeployTransport>(
        std::make_shared<const deploy::DeployTransport>(settings, deploy::system_runners()));
  });
}

}  // namespace orx::station
