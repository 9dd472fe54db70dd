// What the hardware station source knows of board uploads: the request, the transport it hands a
// package to (built by the deployment module; this build may carry none), the transport's fixed
// settings, and the upload state the snapshot shows (the board work owner's).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/board_upload.h"
#include "station/deploy/deploy_request.h"

namespace orx::station::source {

// The request and the success outcome are the deployment's own; a dry run's outcome is its plan.
using deploy::DeployOutcome;
using deploy::DeployRequest;

struct DeployError {
  std::string message;
  std::optional<std::string> detail;
  std::string code;
  bool after_swap = false;  // code deploy_failed_after_swap
  bool open = false;        // a step may still take effect on the board: its outcome there is unknown
};

// What the transport answers: the outcome, or the error in the station's words.
struct DeployAnswer {
  std::optional<DeployOutcome> report;
  std::optional<DeployError> error;
};

class DeployTransport {
 public:
  virtual ~DeployTransport() = default;
  virtual bool is_available() = 0;
  // What the transport would refuse before touching anything (a board address or backup name it cannot
  // use): checked before an upload thread starts, so such a request is answered at once.
  virtual std::optional<DeployError> check_request(const DeployRequest&) { return std::nullopt; }
  // Both block until the board work is done; safe from any thread.
  virtual DeployAnswer upload(const std::string& package_folder, const DeployRequest& request) = 0;
  virtual DeployAnswer rollback(const std::string& backup_name, const DeployRequest& request) = 0;
};

// The settings the station's transport is built with.
struct DeployTransportSettings {
  std::string board_data_folder = "/opt/dravolune-q218/current/data";
  std::string backup_base = "/root";
  std::string service_unit = "stereo-pipeline.service";
  std::string restart_command = "systemctl restart stereo-pipeline.service";
  std::string remote_user = "root";
  std::string network_class_folder = "/sys/class/net";
  std::string stamp_override;  // the staging and backup folders' time stamp; empty: the current time
  // How long the application gets to come back after the restart, and how often it is asked; the same
  // for the host's link to the board.
  double confirm_timeout_s = 60.0;
  double confirm_poll_s = 2.0;
  double relink_timeout_s = 15.0;
  double relink_poll_s = 1.0;
};

// The deployment module makes the real transport; without a factory (or when it makes none) the source
// holds a transport that is not available, so an upload is refused rather than pretended.
using DeployTransportFactory = std::function<std::shared_ptr<DeployTransport>(const DeployTransportSettings&)>;
std::shared_ptr<DeployTransport> make_deploy_transport(const DeployTransportFactory& factory,
                                                       const DeployTransportSettings& settings);

enum class DeployState { idle = 0, deploying = 1, done = 2, failed = 3 };

// The station's view of the last upload or restore on the board, read from the board work's owner (the
// station's own and the USB link's alike): there is one answer to how the last one went.
struct DeployStatus {
  DeployState state = DeployState::idle;
  std::string line;
  std::string detail;
  std::string code;
  std::string target;     // the board's ssh target (done only)
  bool replaced = false;  // the board's calibration files were, or after a failure may have been, replaced
};
DeployStatus deploy_status(const board::BoardUpload& owner);

}  // namespace orx::station::source