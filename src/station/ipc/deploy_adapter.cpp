// The board deployment behind the station's deploy transport. The request and the outcome are the same
// records on both sides; only the board's error is put in the station's words here. See deploy_adapter.h.
#include "station/ipc/deploy_adapter.h"

#include <filesystem>

#include "station/deploy/deploy_transport.h"
#include "station/arm/serial_transport.h"
#include "station/source/deploy_transport.h"

namespace orx::station::ipc {
namespace {

// Forwards each call to the shared board transport and converts only its errors into the station's
// DeployError; requests are passed through and outcomes are moved across as they are.
class BoardDeployTransport final : public source::DeployTransport {
 public:
  explicit BoardDeployTransport(std::shared_ptr<const station::deploy::DeployTransport> board)
      : board_(std::move(board)) {}

  bool is_available() override { return board_->is_available(); }
  // No refusal from the board means none here; a refusal keeps the board's message, its station
  // code and its touched and open values.
  std::optional<source::DeployError> check_request(const source::DeployRequest& request) override {
    auto refused = board_->check_request(request);
    if (!refused) return std::nullopt;
    return station_error(*refused);
  }
  source::DeployAnswer upload(const std::string& package_folder, const source::DeployRequest& request) override {
    return answer(board_->upload(package_folder, request));
  }
  source::DeployAnswer rollback(const std::string& backup_name, const source::DeployRequest& request) override {
    return answer(board_->rollback(backup_name, request));
  }

 private:
  static source::DeployError station_error(const station::deploy::DeployError& e) {
    // An empty board detail becomes no detail, so an empty string is never carried as a detail.
    return source::DeployError{e.message, e.detail.empty() ? std::nullopt : std::optional<std::string>(e.detail),
                               e.station_code(), e.touched(), e.open};
  }
  static source::DeployAnswer answer(station::deploy::Result<station::deploy::DeployOutcome> result) {
    // An answer holds either the outcome or the error, never both.
    if (!result) return source::DeployAnswer{std::nullopt, station_error(result.error())};
    return source::DeployAnswer{std::move(result.value()), std::nullopt};
  }

  std::shared_ptr<const station::deploy::DeployTransport> board_;
};

}  // namespace

source::DeployTransportFactory board_deploy_transport_factory(std::shared_ptr<board::FollowedWork> work) {
  // The lambda holds its own reference to work, and each call builds fresh settings and a new
  // board transport, so every hardware source gets its own transport while all of them follow the
  // same work.
  return [work](const source::DeployTransportSettings& s) -> std::shared_ptr<source::DeployTransport> {
    station::deploy::DeploySettings settings;
    settings.remote_dir = s.board_data_folder;
    settings.backup_base = s.backup_base;
    settings.unit = s.service_unit;
    settings.reload_command = s.restart_command;
    settings.net_class_root = s.network_class_folder;
    // On a simulated USB bus the board's network link sits beside the simulated serial adapters.
    if (auto bus = sim_usb_bus_from_env()) {
      // The error_code form makes a filesystem failure count as not a directory instead of
      // throwing.
      std::error_code ec;
      if (std::filesystem::is_directory(*bus / "class" / "net", ec)) settings.net_class_root = *bus / "class" / "net";
    }
    settings.stamp_override = s.stamp_override;
    settings.confirm_timeout_s = s.confirm_timeout_s;
    settings.confirm_poll_s = s.confirm_poll_s;
    settings.relink_timeout_s = s.relink_timeout_s;
    settings.relink_poll_s = s.relink_poll_s;
    return std::make_shared<BoardDeployTransport>(
        std::make_shared<const station::deploy::DeployTransport>(settings, station::deploy::system_runners(work)));
  };
}

}  // namespace orx::station::ipc
