// The board deployment: carries a calibration package into the board's live data folder over ssh and scp
// (staging, SHA-256 comparison, backup, swap, service restart, confirmation that the application came
// back) and copies a backup back (rollback). This is the seam the station uses.
//
// How the station drives it:
//   auto transport = make_station_deploy_transport();           // once, shared for the source's life
//   transport->is_available();                                   // always true
//   // Dry run (plan only, on the calling thread): transport->upload(package_dir, request) with dry_run set
//   //   (with restore_backup set it answers the rollback plan; nothing runs on the board either way).
//   // Real upload: claim the one-upload slot while deciding to start, hand it to "station-deploy":
//   auto slot = transport->try_claim();                          // nullopt: another upload/plan is running
//   std::thread([transport, slot = std::move(*slot), dir, request] {
//     auto result = transport->upload(slot, dir, request);      // rollback when restore_backup is set
//     if (result) record(result.value()); else record(result.error());  // error().station_code()
//   });
// Calls without a slot claim it themselves and answer `deploy_deploying` when it is taken, so no two
// uploads, rollbacks or plans ever run at once on one transport. `DeployRequest::camera_serial` must carry
// the calibrated camera's serial when `board_host` is blank: discovery only accepts that camera's link.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/command_runner.h"
#include "board/followed_work.h"
#include "station/deploy/deploy_types.h"
#include "station/deploy/upload_plan.h"

namespace orx::station::deploy {

// The host kind of this build: board discovery and link set-up run here.
constexpr HostKind this_host_kind() {
  return HostKind::linux_host;
}

struct DeploySettings {
  std::string remote_dir = "/opt/dravolune-q218/current/data";
  std::string backup_base = "/root";
  std::string unit = "stereo-pipeline.service";
  std::string reload_command = "systemctl restart stereo-pipeline.service";
  std::filesystem::path net_class_root = "/sys/class/net";
  std::string stamp_override;
  double confirm_timeout_s = 60.0;
  double confirm_poll_s = 2.0;
  double relink_timeout_s = 15.0;
  double relink_poll_s = 1.0;
  HostKind host_kind = this_host_kind();
};

struct DeployRunners {
  std::shared_ptr<const RemoteShell> shell;
  std::shared_ptr<const RemoteCopy> copy;
  std::shared_ptr<const LocalCommand> local;
  std::shared_ptr<const FileReader> files;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const VideoNodeLister> video_nodes;
  // Where the commands and staging folders of every transport's work are followed, so that the program's
  // way out can end them (the board work owner's); none: not followed.
  std::shared_ptr<FollowedWork> work;
};

// ssh, scp, local programs, the file system, the system clock and /dev; with `work`, every command is
// started in its process groups and every staging folder followed there.
DeployRunners system_runners(std::shared_ptr<FollowedWork> work = nullptr);

class DeployTransport {
 public:
  // Proof that the caller holds the transport's one-upload slot; released when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_) owner_->busy_.store(false);
    }

   private:
    friend class DeployTransport;
    explicit Slot(const DeployTransport* owner) : owner_(owner) {}
    const DeployTransport* owner_;
  };

  DeployTransport(DeploySettings settings, DeployRunners runners);

  bool is_available() const { return true; }
  // The refusals an upload or rollback makes from the request alone (board address, backup folder), so a
  // caller can answer them before it starts a thread.
  std::optional<DeployError> check_request(const DeployRequest& request) const;
  std::optional<Slot> try_claim() const;

  // Blocking; every step runs on the calling thread.
  Result<DeployOutcome> upload(const std::filesystem::path& package_dir, const DeployRequest& request) const;
  Result<DeployOutcome> rollback(const std::string& backup_text, const DeployRequest& request) const;
  Result<DeployOutcome> upload(const Slot& slot, const std::filesystem::path& package_dir,
                               const DeployRequest& request) const;
  Result<DeployOutcome> rollback(const Slot& slot, const std::string& backup_text, const DeployRequest& request) const;

  const DeploySettings& settings() const { return settings_; }

  // ---- Steps, exposed for tests. ----
  static std::string ssh_target_for(std::string_view host);
  DeployPaths build_deploy_paths(const std::string& target, const std::optional<std::string>& backup) const;
  static std::string rollback_hint(const DeployPaths& paths, const std::string& detail);

 private:
  Result<DeployOutcome> upload_claimed(const std::filesystem::path& package_dir, const DeployRequest& request) const;
  Result<DeployOutcome> rollback_claimed(const std::string& backup_text, const DeployRequest& request) const;
  Result<BoardTarget> resolve_board_target(const DeployRequest& request, bool configure) const;
  std::optional<std::string> read_pid_set(const std::string& target, CommandOutput* failed) const;
  void reconfigure_host_link(const DeployRequest& request, std::vector<std::string>& lines) const;
  struct Confirmation {
    bool confirmed = false;
    std::string reason;
  };
  Confirmation confirm_app_running(const DeployPaths& paths, const std::string& pids_before) const;
  size_t count_video_nodes() const;

  // The steps an upload and a rollback share, in the order both take them. `what` is "upload" or
  // "rollback", as the texts name the operation.

  // The ssh target of the board the request names or discovery finds.
  Result<std::string> reach_board(const DeployRequest& request, std::string_view what) const;
  // The application's processes before the restart, which tell a restart from an application that kept
  // running; failing with `code` while the board is still untouched.
  Result<std::string> pids_before_restart(const std::string& target, std::string_view code,
                                          std::string_view what) const;
  // How the restart's failures word what has already happened to the board's files.
  struct RestartTexts {
    std::string_view changed;        // "<changed>, but the reload command ..."
    std::string_view reload_failed;  // what a failed reload means for the board
    std::string not_started;         // the error when the application does not come back
    std::string_view nodes_note;     // after the video node count when it does not
  };
  // The reload, the host's link back and the application's return, once the board's files changed;
  // the number of video nodes the host then sees.
  Result<size_t> restart_app(const DeployRequest& request, const DeployPaths& paths, const std::string& pids_before,
                             const RestartTexts& texts, std::vector<std::string>& lines) const;

  // An upload's own steps, in order. A failure before the swap leaves the board's files untouched; once
  // the staging folder is made, a failure removes it.
  // The staging folder and the package's files copied into it, a line per file.
  Result<Done> stage_package(const DeployPaths& paths, const std::filesystem::path& package_dir,
                             std::vector<std::string>& lines) const;
  // The staged files' digests on the board against the package's own.
  Result<Done> verify_staged(const DeployPaths& paths, const std::filesystem::path& package_dir) const;
  // The backup of the files about to be replaced (`paths` names the folder it made from then on), then
  // the swap.
  Result<Done> back_up_and_swap(DeployPaths& paths) const;
  // The restart once swapped, and the upload's outcome.
  Result<DeployOutcome> finish_upload(const DeployRequest& request, const DeployPaths& paths,
                                      const std::string& pids_before, std::vector<std::string>& lines) const;

  Result<Done> check_board_host(const DeployRequest& request, const char* what) const;
  // The backup's full path (a folder name alone is resolved), or the refusal.
  Result<std::string> check_backup_folder(const std::string& backup) const;
  // Removes the staging folder of a failed upload, then answers `error`.
  DeployError discard_staging(const DeployPaths& paths, DeployError error) const;
  // The program's way out has ended the uploads' commands: the waits that only repeat a command (the
  // confirmation, the host link, the video nodes) stop at once instead of running to their time limit.
  bool ended() const;
  // A command that failed because its connection was ended here (timed out, or by the program's way out):
  // one that changes the board may still take effect there.
  bool cut_short(const CommandOutput& out) const;

  DeploySettings settings_;
  DeployRunners runners_;
  mutable std::atomic<bool> busy_{false};
};

// 64 lowercase hexadecimal digits, or the system's read error.
TextOrError local_sha256(const std::filesystem::path& path);

// The transport the station builds: the board's fixed paths and unit, 60 / 2 / 15 / 1 seconds, the system
// runners and this build's host kind.
std::shared_ptr<const DeployTransport> make_station_deploy_transport();

}  // namespace orx::station::deploy