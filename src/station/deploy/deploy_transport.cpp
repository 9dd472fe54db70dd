// Upload and rollback of a calibration package on the board. Every step adds a line; every failure says
// whether the files in the board's data folder may have been replaced, and once they may have, the error
// carries the deploy command that restores the backup.
#include "station/deploy/deploy_transport.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <memory>

#include "base/text.h"
#include "calib/package_check.h"
#include "board/board_address.h"
#include "board/board_discovery.h"

namespace orx::station::deploy {
namespace {

// Removes every trailing "/" but keeps a lone one: "/data//" becomes "/data", and "/" stays "/".
std::string strip_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Shorthand for an error saying the board's files were not touched.
DeployError untouched(std::string code, std::string message, std::string detail = {}) {
  return DeployError::untouched(std::move(code), std::move(message), std::move(detail));
}

// The answer whenever the transport's single slot is already claimed.
DeployError busy() {
  return untouched("deploy_deploying",
                   "another upload, rollback or plan is running on the board transport: wait for it to end (the "
                   "files on the board were not touched)");
}

// The package itself: the delivery self-check and every file the board gets.
Result<Done> check_package(const std::filesystem::path& package_dir) {
  // The self-check runs first and puts each finding on its own line of the detail. Only a package
  // that passes is then checked file by file, and the error_code overload turns a stat failure
  // into a plain no.
  auto check = calib::check_calibration_package(package_dir);
  if (!check.passed()) {
    std::vector<std::string> problems;
    for (const auto& f : check.findings) problems.push_back(fmt::format("- {}", f.message));
    return untouched("deploy_package_incomplete",
                     "refusing upload: the calibration package did not pass the delivery self-check (the files on the "
                     "board were not touched)",
                     join(problems, "\n"));
  }
  for (const auto& name : delivery_files()) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(package_dir / name, ec))
      return untouched("deploy_package_incomplete",
                       fmt::format("refusing upload: the package directory has no {} (the files on the board were not "
                                   "touched)",
                                   name));
  }
  return Done{};
}

// The backup an after-swap error names: none when the board had nothing to back up.
std::string kept_backup(const DeployPaths& paths) {
  // An empty string tells after_swap errors that there is no backup to offer.
  return paths.backup_empty ? std::string() : paths.backup_dir;
}

// The board's pid set ("101,102,", each id followed by a comma) as a reader writes a list: "101, 102".
std::string pid_list_text(std::string_view pids) {
  // Splits on commas, trims each id and drops empty ones, so "101,102," gives "101, 102" and an
  // empty set gives an empty text.
  std::vector<std::string> ids;
  while (!pids.empty()) {
    const auto comma = pids.find(',');
    const std::string_view id = trim(pids.substr(0, comma));
    if (!id.empty()) ids.emplace_back(id);
    pids = comma == std::string_view::npos ? std::string_view() : pids.substr(comma + 1);
  }
  return join(ids, ", ");
}

}  // namespace

// Without followed work the ssh, scp and local command runners are given a null groups pointer.
DeployRunners system_runners(std::shared_ptr<FollowedWork> work) {
  std::shared_ptr<CommandGroups> groups = work ? work->groups() : nullptr;
  return {std::make_shared<SshShell>(groups),
          std::make_shared<ScpCopy>(groups),
          std::make_shared<SystemCommand>(groups),
          std::make_shared<SystemFileReader>(),
          std::make_shared<SystemClock>(),
          std::make_shared<DevVideoNodes>(),
          std::move(work)};
}

// Default settings, with runners that follow no work.
std::shared_ptr<const DeployTransport> make_station_deploy_transport() {
  return std::make_shared<const DeployTransport>(DeploySettings{}, system_runners());
}

DeployTransport::DeployTransport(DeploySettings settings, DeployRunners runners)
    : settings_(std::move(settings)), runners_(std::move(runners)) {}

// compare_exchange_strong flips busy_ from false to true for exactly one caller. Any caller that
// finds it already true gets nothing.
std::optional<DeployTransport::Slot> DeployTransport::try_claim() const {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
  return Slot(this);
}

// Without followed work there is nothing that can be ended, so this is false then.
bool DeployTransport::ended() const {
  return runners_.work && runners_.work->ended();
}

bool DeployTransport::cut_short(const CommandOutput& out) const {
  return board::cut_short(out, runners_.work ? runners_.work->groups().get() : nullptr);
}

// Holds the claimed slot while the call runs. A second upload or rollback in the meantime gets the
// deploy_deploying error at once rather than waiting.
Result<DeployOutcome> DeployTransport::upload(const std::filesystem::path& package_dir,
                                              const DeployRequest& request) const {
  auto slot = try_claim();
  if (!slot) return busy();
  return upload_claimed(package_dir, request);
}

Result<DeployOutcome> DeployTransport::rollback(const std::string& backup_text, const DeployRequest& request) const {
  auto slot = try_claim();
  if (!slot) return busy();
  return rollback_claimed(backup_text, request);
}

// For callers that claimed the slot earlier. A slot claimed on another transport is refused as
// busy.
Result<DeployOutcome> DeployTransport::upload(const Slot& slot, const std::filesystem::path& package_dir,
                                              const DeployRequest& request) const {
  if (slot.owner_ != this) return busy();
  return upload_claimed(package_dir, request);
}

Result<DeployOutcome> DeployTransport::rollback(const Slot& slot, const std::string& backup_text,
                                                const DeployRequest& request) const {
  if (slot.owner_ != this) return busy();
  return rollback_claimed(backup_text, request);
}

std::string DeployTransport::ssh_target_for(std::string_view host) {
  return ssh_target(host);
}

// One stamp names both the default backup folder and the staging folder, so a run's two folders
// share it. With remote_dir "/data/" and backup_base "/bk", staging is "/data/.deploy-<stamp>" and
// the backup "/bk/calib-backup-<stamp>". A given backup is used as is, less its trailing slashes.
DeployPaths DeployTransport::build_deploy_paths(const std::string& target,
                                                const std::optional<std::string>& backup) const {
  const std::string stamp =
      trim(settings_.stamp_override).empty() ? deploy_stamp() : std::string(trim(settings_.stamp_override));
  DeployPaths p;
  p.target = target;
  p.remote_dir = strip_trailing_slashes(settings_.remote_dir);
  p.backup_dir = backup ? strip_trailing_slashes(*backup)
                        : fmt::format("{}/calib-backup-{}", strip_trailing_slashes(settings_.backup_base), stamp);
  p.staging_dir = fmt::format("{}/.deploy-{}", p.remote_dir, stamp);
  p.unit = settings_.unit;
  p.files = delivery_files();
  std::string_view reload = trim(settings_.reload_command);
  // A blank reload_command falls back to restarting the stereo pipeline unit.
  p.reload_command = reload.empty() ? std::string("systemctl restart stereo-pipeline.service") : std::string(reload);
  return p;
}

// The hint is a ready deploy call naming the backup and the target. It always comes last, after
// any detail. A board that had nothing backed up gets a note instead.
std::string DeployTransport::rollback_hint(const DeployPaths& paths, const std::string& detail) {
  if (paths.backup_empty) {
    const std::string none =
        "no rollback: the board had no calibration files before this upload, so nothing was backed up and there is "
        "no backup to restore";
    return trim(detail).empty() ? none : detail + "\n" + none;
  }
  std::string hint = fmt::format(
      "rollback (copy the old calibration back and reload): "
      "{{\"name\":\"deploy\",\"args\":{{\"restore_backup\":\"{}\",\"board_host\":\"{}\"}}}}",
      paths.backup_dir, paths.target);
  return trim(detail).empty() ? hint : detail + "\n" + hint;
}

// A blank host passes, since discovery finds the board later. `what` names the refused action in
// the message.
Result<Done> DeployTransport::check_board_host(const DeployRequest& request, const char* what) const {
  std::string_view host = trim(request.board_host);
  if (host.empty()) return Done{};
  if (auto problem = board_host_problem(host))
    return untouched("deploy_no_board", fmt::format("refusing {}: {} is not a usable board address ({}); the files "
                                                    "on the board were not touched",
                                                    what, base::echo_plain(host), *problem));
  return Done{};
}

// The resolved path is what callers use from here on, including for a backup given by its folder
// name alone.
Result<std::string> DeployTransport::check_backup_folder(const std::string& backup) const {
  BackupFolder folder = backup_folder(backup, settings_.backup_base);
  if (folder.problem)
    return untouched("deploy_restore_invalid",
                     fmt::format("refusing rollback: {}; the files on the board were not touched", *folder.problem));
  return std::move(folder.path);
}

// A request with a restore_backup is checked as a rollback, on both its host and its backup
// folder. The first error found is returned.
std::optional<DeployError> DeployTransport::check_request(const DeployRequest& request) const {
  const std::string backup(trim(request.restore_backup));
  if (auto bad = check_board_host(request, backup.empty() ? "upload" : "rollback"); !bad) return bad.error();
  if (!backup.empty())
    if (auto bad = check_backup_folder(backup); !bad) return bad.error();
  return std::nullopt;
}

// An explicit host skips discovery entirely. Otherwise discovery accepts only the link reporting
// request.camera_serial, and `configure` is passed through to it. A discovery error keeps its code
// and detail, with the message rewrapped.
Result<BoardTarget> DeployTransport::resolve_board_target(const DeployRequest& request, bool configure) const {
  if (!trim(request.board_host).empty()) {
    BoardTarget t;
    t.host = std::string(trim(request.board_host));
    t.explicit_host = true;
    return t;
  }
  auto found = discover_board_target(settings_.host_kind, *runners_.local, *runners_.files, settings_.net_class_root,
                                     "", configure, *runners_.clock, request.camera_serial);
  if (!found) {
    const DeployError& e = found.error();
    return untouched(e.code, fmt::format("refusing upload: {} (the files on the board were not touched)", e.message),
                     e.detail);
  }
  return found;
}

std::optional<std::string> DeployTransport::read_pid_set(const std::string& target, CommandOutput* failed) const {
  // On a failure the whole command output is copied into `failed` when the caller asked for it. On
  // success the trimmed stdout is the set.
  CommandOutput out = runners_.shell->run(target, pid_set_command(), false, 15.0);
  if (out.status != 0) {
    if (failed) *failed = out;
    return std::nullopt;
  }
  return std::string(trim(out.stdout_text));
}

// Rediscovers with configure set until it succeeds, the deadline passes or the work is ended. A
// failure only adds a line, because the confirmation that follows decides the outcome.
void DeployTransport::reconfigure_host_link(const DeployRequest& request, std::vector<std::string>& lines) const {
  const Clock& clock = *runners_.clock;
  const auto deadline = add_seconds(clock.now(), settings_.relink_timeout_s);
  for (;;) {
    auto found = discover_board_target(settings_.host_kind, *runners_.local, *runners_.files, settings_.net_class_root,
                                       request.board_host, true, clock, request.camera_serial);
    if (found) return;
    if (!(clock.now() < deadline) || ended()) {
      lines.push_back(fmt::format(
          "after the reload the host's NCM address could not be reconfigured (the confirmation below may fail "
          "because of it): {}",
          found.error().text()));
      return;
    }
    clock.sleep(settings_.relink_poll_s);
  }
}

// Polls until the confirmation command exits 0 with APP_RUNNING in its stdout or stderr, sleeping
// confirm_poll_s between tries. If that never comes, the unit state and the current pid set are
// read once each, and the first matching reason is returned in this order: unit state unreadable,
// not active, pid set unreadable, unchanged, changed, empty.
DeployTransport::Confirmation DeployTransport::confirm_app_running(const DeployPaths& paths,
                                                                   const std::string& pids_before) const {
  const Clock& clock = *runners_.clock;
  const auto deadline = add_seconds(clock.now(), settings_.confirm_timeout_s);
  const std::string command = confirmation_command(paths.unit, pids_before);
  for (;;) {
    CommandOutput out = runners_.shell->run(paths.target, command, false, 15.0);
    if (out.status == 0 && (out.stdout_text + "\n" + out.stderr_text).find("APP_RUNNING") != std::string::npos)
      return {true, {}};
    // The deadline is checked only after a try, so at least one try always runs, even with a zero
    // timeout.
    if (!(clock.now() < deadline) || ended()) break;
    clock.sleep(settings_.confirm_poll_s);
  }
  const std::string unit_command = unit_state_command(paths.unit);
  CommandOutput unit = runners_.shell->run(paths.target, unit_command, false, 15.0);
  const std::string state(trim(unit.stdout_text));
  CommandOutput pids = runners_.shell->run(paths.target, pid_set_command(), false, 15.0);
  const std::string now(trim(pids.stdout_text));
  if (unit.status != 0 || state.empty())
    return {false, fmt::format("could not query the unit state ({} returned {}: {}) - the unit state is the "
                               "authoritative criterion, and if it cannot be queried the app is not considered back",
                               unit_command, unit.status, output_summary(unit))};
  if (state != "active")
    return {false, fmt::format("unit {} reports {}: even if the app is running it is unsupervised (no automatic "
                               "restart on crash), so it does not count as the app being back; the pid set right now "
                               "is {}",
                               paths.unit, state, now)};
  // An unreadable process set says nothing about the application, so it is not taken for "gone".
  if (pids.status != 0)
    return {false, fmt::format("the unit is active, but the pid set cannot be read right now ({} returned {}: {}), "
                               "so the restart cannot be confirmed",
                               pid_set_command(), pids.status, output_summary(pids))};
  // A non-empty set equal to the one read before the reload means the same processes kept running.
  if (!now.empty() && now == trim(pids_before))
    return {false, fmt::format("the pid set did not change (still {}): the reload did not really start the app anew "
                               "(the unit is active, so supervision is still there)",
                               now)};
  if (!now.empty())
    return {false,
            "the confirmation command did not report APP_RUNNING (the unit is active and the pid set changed, "
            "so the reload may not have taken effect yet)"};
  return {false,
          fmt::format("{} did not report active, and the pid set is empty: the app process is gone", paths.unit)};
}

// Staging is forgotten only when its removal succeeded, so a failed removal stays listed for the
// way out. A touched error's detail ends with the rollback hint, so the failure note goes only to
// untouched errors.
DeployError DeployTransport::discard_staging(const DeployPaths& paths, DeployError error) const {
  // Best effort: the error already says what happened; a staging folder left behind only costs room. An
  // after-swap detail keeps the rollback hint as its last line, so only an untouched one gets the note.
  CommandOutput out = runners_.shell->run(paths.target, cleanup_staging_command(paths), false, 15.0);
  if (out.status == 0 && runners_.work) runners_.work->unstaged(paths.staging_dir);
  if (out.status != 0 && !error.touched())
    error.detail += fmt::format("{}the staging folder {} could not be removed ({})", error.detail.empty() ? "" : "\n",
                                paths.staging_dir, returned_text(out));
  return error;
}

// Lists up to six times, one second apart, and stops at the first non-empty list or once the work
// is ended. The first listing always runs, and zero is returned when every listing was empty.
size_t DeployTransport::count_video_nodes() const {
  std::vector<std::string> nodes;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt > 0 && ended()) break;
    if (attempt > 0) runners_.clock->sleep(1.0);
    nodes = runners_.video_nodes->list();
    if (!nodes.empty()) break;
  }
  return nodes.size();
}

// A dry run passes configure false, so planning never reconfigures the host's link. An empty ssh
// target is refused with an example address.
Result<std::string> DeployTransport::reach_board(const DeployRequest& request, std::string_view what) const {
  auto board = resolve_board_target(request, !request.dry_run);
  if (!board) return board.error();
  std::string target = ssh_target_for(board->host);
  if (target.empty())
    return untouched("deploy_no_board", fmt::format("refusing {}: no board address (specify it with board_host, "
                                                    "e.g. {})",
                                                    what, kExampleBoardAddress));
  return target;
}

// `code` and `what` let the upload and the rollback report this failure under their own error code
// and wording.
Result<std::string> DeployTransport::pids_before_restart(const std::string& target, std::string_view code,
                                                         std::string_view what) const {
  CommandOutput failure;
  auto pids = read_pid_set(target, &failure);
  if (!pids)
    return untouched(std::string(code),
                     fmt::format("{} failed: the board's process set cannot be read ({}), so a restart "
                                 "could not be confirmed; the files on the board were not touched",
                                 what, returned_text(failure)),
                     output_summary(failure));
  return *std::move(pids);
}

// A cut-short reload is an after_swap error marked opened, because the restart may still land. A
// plain failure is after_swap too. Otherwise the link is reconfigured, the restart confirmed and
// the video nodes counted. The count is returned on success and also reported in the failure
// detail.
Result<size_t> DeployTransport::restart_app(const DeployRequest& request, const DeployPaths& paths,
                                            const std::string& pids_before, const RestartTexts& texts,
                                            std::vector<std::string>& lines) const {
  CommandOutput out = runners_.shell->run(paths.target, paths.reload_command, true, 30.0);
  if (cut_short(out))
    return DeployError::after_swap(fmt::format("{}, but the reload command did not finish ({}); the restart may still "
                                               "take effect on the board",
                                               texts.changed, returned_text(out)),
                                   rollback_hint(paths, output_summary(out)), kept_backup(paths))
        .opened();
  if (out.status != 0)
    return DeployError::after_swap(
        fmt::format("{}, but the reload command {}; {}", texts.changed, returned_text(out), texts.reload_failed),
        rollback_hint(paths, output_summary(out)), kept_backup(paths));
  reconfigure_host_link(request, lines);
  auto confirmation = confirm_app_running(paths, pids_before);
  const size_t nodes = count_video_nodes();
  if (confirmation.confirmed) return nodes;
  lines.push_back(fmt::format("confirmation command: {}", confirmation_command(paths.unit, pids_before)));
  lines.push_back(confirmation.reason);
  lines.push_back(fmt::format("UVC nodes on the host side: {}{}", nodes, texts.nodes_note));
  // The detail joins every line gathered so far, the confirmation reason included, with the
  // rollback hint last.
  return DeployError::after_swap(texts.not_started, rollback_hint(paths, join(lines, "\n")), kept_backup(paths));
}

Result<Done> DeployTransport::stage_package(const DeployPaths& paths, const std::filesystem::path& package_dir,
                                            std::vector<std::string>& lines) const {
  const std::string& target = paths.target;
  // From here until the swap empties it (or a failure removes it), the staging folder is followed, so that
  // an upload cut short by the program's end does not leave it unnamed.
  if (runners_.work) runners_.work->staged(target, paths.staging_dir);
  CommandOutput out = runners_.shell->run(target, mkdir_command(paths), false, 30.0);
  // Only an upload that was ended may have made the folder before failing: the way out that ended it
  // removes the folder.
  if (out.status != 0 && runners_.work && !ended()) runners_.work->unstaged(paths.staging_dir);
  // A creation still under way on a slow board may yet make the folder after this upload has given up on
  // it, with no one left to remove it: the error names it.
  if (cut_short(out))
    return untouched("deploy_upload_failed",
                     fmt::format("upload failed: creating directories on the board did not finish ({}), and it may "
                                 "still take effect on the board: the staging folder {} may appear there (remove it "
                                 "if it does); the files on the board were not touched",
                                 returned_text(out), paths.staging_dir),
                     output_summary(out))
        .opened();
  if (out.status != 0)
    return untouched("deploy_upload_failed",
                     fmt::format("upload failed: cannot reach the board, or creating directories on it failed "
                                 "({}); the files on the board were not touched",
                                 returned_text(out)),
                     output_summary(out));

  // Files are copied one by one in the order of paths.files. The first failure removes the staging
  // folder and stops, so later files are never tried.
  for (const auto& name : paths.files) {
    const std::string remote = fmt::format("{}/{}", paths.staging_dir, name);
    out = runners_.copy->copy(target, package_dir / name, remote, 120.0);
    if (out.status != 0)
      return discard_staging(paths,
                             untouched("deploy_upload_failed",
                                       fmt::format("upload failed: {} was not transferred ({}); the files on the board "
                                                   "were not touched",
                                                   name, returned_text(out)),
                                       output_summary(out)));
    lines.push_back(fmt::format("uploaded {} -> {}:{}", name, target, remote));
  }
  return Done{};
}

Result<Done> DeployTransport::verify_staged(const DeployPaths& paths, const std::filesystem::path& package_dir) const {
  // The board's digests come from one checksum command. Each local file is then hashed and
  // compared by name, and a file absent from the board's list counts as a mismatch.
  CommandOutput out = runners_.shell->run(paths.target, checksum_command(paths), false, 30.0);
  if (out.status != 0)
    return discard_staging(paths, untouched("deploy_upload_failed",
                                            "upload verification failed: the checksums of the staged files cannot be "
                                            "read on the board; the files on the board were not touched",
                                            output_summary(out)));
  const auto board_digests = parse_checksums(out.stdout_text);
  for (const auto& name : paths.files) {
    auto local = local_sha256(package_dir / name);
    if (!local.text)
      return discard_staging(
          paths,
          untouched("deploy_package_incomplete",
                    fmt::format("refusing upload: cannot read the local {} ({}); the files on the board were not "
                                "touched",
                                name, local.error)));
    auto it = board_digests.find(name);
    if (it == board_digests.end() || it->second != *local.text) {
      // Messages show only the first 12 hex digits, while the detail carries both full digests.
      const std::string board_short = it == board_digests.end() ? "missing" : it->second.substr(0, 12) + "…";
      return discard_staging(
          paths,
          untouched(
              "deploy_stage_mismatch",
              fmt::format("upload verification failed: {} has different contents after transfer (local {}…, board {}); "
                          "the files on the board were not touched",
                          name, local.text->substr(0, 12), board_short),
              fmt::format("{}: local={} staged={}", name, *local.text,
                          it == board_digests.end() ? "(missing)" : it->second)));
    }
  }
  return Done{};
}

Result<Done> DeployTransport::back_up_and_swap(DeployPaths& paths) const {
  const RemoteShell& shell = *runners_.shell;
  // Before the swap every failure is untouched and removes the staging folder. A cut-short backup
  // is also marked opened, because it may still finish on the board.
  CommandOutput out = shell.run(paths.target, backup_command(paths), false, 30.0);
  if (cut_short(out))
    return discard_staging(paths, untouched("deploy_backup_failed",
                                            fmt::format("backup failed: the backup did not finish ({}), and it may "
                                                        "still take effect on the board (in {} or a folder named after "
                                                        "it); the files on the board were not touched",
                                                        returned_text(out), paths.backup_dir),
                                            output_summary(out))
                                      .opened());
  if (out.status != 0)
    return discard_staging(paths, untouched("deploy_backup_failed",
                                            fmt::format("backup failed: the old calibration was not backed up ({}); "
                                                        "the files on the board were not touched",
                                                        returned_text(out)),
                                            output_summary(out)));
  // The backup step makes a folder of its own; from here on every message names the one it made. A board
  // without calibration files keeps none, and no message offers it for a restore.
  auto made = reported_backup_dir(out.stdout_text, paths.backup_dir);
  // Tried a second time for the nothing-backed-up report, and only that match sets backup_empty.
  // If neither matches, the upload stops before the swap.
  if (!made) {
    made = reported_backup_dir(out.stdout_text, paths.backup_dir, kNothingBackedUpReport);
    paths.backup_empty = made.has_value();
  }
  if (!made)
    return discard_staging(paths, untouched("deploy_backup_failed",
                                            fmt::format("backup failed: the board did not report the backup folder it "
                                                        "made under {}; the files on the board were not touched",
                                                        paths.backup_dir),
                                            output_summary(out)));
  paths.backup_dir = *made;

  // From here on only the swap empties the staging folder: a removal racing its moves would leave a mix.
  if (runners_.work) runners_.work->swapping(paths.staging_dir);
  out = shell.run(paths.target, swap_command(paths), false, 60.0);
  // Both swap errors use this text to describe the old data.
  const std::string old_data = paths.backup_empty ? std::string(
                                                        "and there is no old data (the board had no "
                                                        "calibration files before this upload)")
                                                  : fmt::format("the old data is in {}", paths.backup_dir);
  if (cut_short(out)) {
    // The moves may still be under way on the board: the staging folder keeps the files not swapped in yet.
    if (runners_.work) runners_.work->unstaged(paths.staging_dir);
    return DeployError::after_swap(
               fmt::format("swap failed: the swap did not finish, and it may still take effect on the board ({}); the "
                           "board's calibration may already be partly the new data, {}; the staging folder {} is left "
                           "on the board with the files not swapped in yet",
                           returned_text(out), old_data, paths.staging_dir),
               rollback_hint(paths, output_summary(out)), kept_backup(paths))
        .opened();
  }
  // A failed swap that did finish closes the swap phase for the followed work and then removes the
  // staging folder. The error is after_swap because some files may already be new.
  if (out.status != 0) {
    if (runners_.work) runners_.work->swap_over(paths.staging_dir);
    return discard_staging(
        paths, DeployError::after_swap(
                   fmt::format("swap failed: some files have already been swapped ({}); the board's calibration may "
                               "already be the new data, {}",
                               returned_text(out), old_data),
                   rollback_hint(paths, output_summary(out)), kept_backup(paths)));
  }
  // A successful swap has emptied the staging folder, so it is no longer followed.
  if (runners_.work) runners_.work->unstaged(paths.staging_dir);
  return Done{};
}

Result<DeployOutcome> DeployTransport::finish_upload(const DeployRequest& request, const DeployPaths& paths,
                                                     const std::string& pids_before,
                                                     std::vector<std::string>& lines) const {
  const std::string& target = paths.target;
  if (!pids_before.empty()) lines.push_back(fmt::format("pid set before the swap: {}", pid_list_text(pids_before)));
  // The upload's wording for restart_app's messages: what changed, what a failed reload means, the
  // not-started error and the note after the node count.
  const RestartTexts texts{
      "the files were swapped", "the board is still running the old program",
      fmt::format("uploaded and swapped, but the app on {} did not start within {}s (the board's calibration is "
                  "already the new data)",
                  target, format_seconds(settings_.confirm_timeout_s)),
      " (the process on the board did not start)"};
  auto nodes = restart_app(request, paths, pids_before, texts, lines);
  if (!nodes) return nodes.error();
  lines.push_back(
      paths.backup_empty
          ? std::string("backup: nothing to back up (the board had no calibration files before this upload)")
          : fmt::format("backup: {}", paths.backup_dir));
  lines.push_back(fmt::format("files swapped in: {}", join(paths.files, ", ")));
  lines.push_back(fmt::format("reload: {}", paths.reload_command));
  lines.push_back(fmt::format("UVC nodes on the host side: {}", *nodes));
  DeployOutcome o;
  o.summary = fmt::format("uploaded to the board and loaded: {} is running the new calibration parameters", target);
  o.detail = join(lines, "\n");
  o.target = target;
  // The outcome lists the plan's command lines, as a dry run of the same paths would.
  o.commands = upload_plan_lines(paths);
  o.replaced = true;
  o.dry_run = false;
  return o;
}

Result<DeployOutcome> DeployTransport::upload_claimed(const std::filesystem::path& package_dir,
                                                      const DeployRequest& request) const {
  // A named backup makes the call a rollback.
  if (!trim(request.restore_backup).empty()) return rollback_claimed(request.restore_backup, request);
  // The local package is checked before anything runs on the board.
  if (auto bad = check_package(package_dir); !bad) return bad.error();

  // Where to.
  if (auto bad = check_board_host(request, "upload"); !bad) return bad.error();
  auto reached = reach_board(request, "upload");
  if (!reached) return reached.error();
  // A fresh stamp, with the default backup folder under backup_base.
  DeployPaths paths = build_deploy_paths(*reached, std::nullopt);

  // A dry run stops here: nothing has run on the board.
  if (request.dry_run) return upload_plan_outcome(paths.target, upload_plan_lines(paths));

  // The application's processes before the restart. Without them a restart cannot be told from an
  // application that simply kept running, so the upload stops while the board is still untouched.
  auto pids_before = pids_before_restart(paths.target, "deploy_upload_failed", "upload");
  if (!pids_before) return pids_before.error();

  std::vector<std::string> lines;
  // Stage, verify, then back up and swap, in that order. Any failure before the swap leaves the
  // board's live files as they were.
  if (auto staged = stage_package(paths, package_dir, lines); !staged) return staged.error();
  if (auto verified = verify_staged(paths, package_dir); !verified) return verified.error();
  if (auto swapped = back_up_and_swap(paths); !swapped) return swapped.error();
  // The restart; the link comes back, then the application must.
  return finish_upload(request, paths, *pids_before, lines);
}

// The backup text is trimmed, checked and resolved before the board is reached, so a malformed
// request runs nothing on it.
Result<DeployOutcome> DeployTransport::rollback_claimed(const std::string& backup_text,
                                                        const DeployRequest& request) const {
  const std::string trimmed(trim(backup_text));
  if (trimmed.empty())
    return untouched("deploy_restore_incomplete",
                     "refusing rollback: no backup directory given (the files on the board were not touched)");
  if (auto bad = check_board_host(request, "rollback"); !bad) return bad.error();
  // A backup named by its folder name alone stands for its full path from here on.
  auto folder = check_backup_folder(trimmed);
  if (!folder) return folder.error();
  const std::string& backup = *folder;
  auto reached = reach_board(request, "rollback");
  if (!reached) return reached.error();
  const std::string& target = *reached;
  const DeployPaths paths = build_deploy_paths(target, strip_trailing_slashes(backup));

  // A dry run only tells what the rollback would run.
  if (request.dry_run) return rollback_plan_outcome(target, backup, rollback_plan_lines(paths));

  const RemoteShell& shell = *runners_.shell;
  auto pids_before = pids_before_restart(target, "deploy_restore_incomplete", "rollback");
  if (!pids_before) return pids_before.error();

  // The files go to temporary names first and are renamed into place, so a cut leaves each live file
  // either old or whole; 1 and 3 stop before any live file was replaced.
  CommandOutput out = shell.run(target, restore_command(paths), false, 60.0);
  // Statuses 4, 3 and 1 are read as untouched refusals only when the command ran to its end. A
  // cut-short run may have gone further, so it falls through to the after_swap case below.
  if (out.status == 4 && !cut_short(out))
    return untouched("deploy_restore_invalid",
                     fmt::format("refusing rollback: the board has no backup {}; the files on the board were not "
                                 "touched",
                                 base::echo_plain(backup, base::kPathEchoShown)),
                     output_summary(out));
  if ((out.status == 3 || out.status == 1) && !cut_short(out))
    return untouched("deploy_restore_incomplete",
                     fmt::format("rollback failed: {} ({}); the files on the board were not touched",
                                 out.status == 3 ? "the backup directory is missing files (the guard refused before "
                                                   "any copy)"
                                                 : "the backup was not copied back",
                                 returned_text(out)),
                     output_summary(out));
  // Any other non-zero status, and any cut-short run, may have replaced live files. `open` marks
  // the cut-short case.
  if (out.status != 0) {
    DeployError error = DeployError::after_swap(
        fmt::format("rollback failed: {} ({}); some files on the board may already have been replaced",
                    cut_short(out) ? "the copy back did not finish, and it may still take effect on the board"
                                   : "the backup was not fully copied back",
                    returned_text(out)),
        rollback_hint(paths, output_summary(out)), paths.backup_dir);
    error.open = cut_short(out);
    return error;
  }

  // Only the same digests on both sides make the backup the board's calibration again.
  out = shell.run(target, digest_pair_command(paths.backup_dir, paths.remote_dir, paths.files), false, 30.0);
  // An unreadable digest pair counts as a difference, as does whatever digest_pair_problem
  // reports.
  std::optional<std::string> differs =
      out.status != 0 ? fmt::format("the digests cannot be read on the board ({})", returned_text(out))
                      : digest_pair_problem(out.stdout_text, paths.files);
  if (differs)
    return DeployError::after_swap(
        fmt::format("rollback failed: the files were copied back, but {}; the board's calibration may not be the "
                    "backup's",
                    *differs),
        rollback_hint(paths, output_summary(out)), paths.backup_dir);

  std::vector<std::string> lines;
  const RestartTexts texts{"the old calibration was copied back", "the board must restart to use the old calibration",
                           fmt::format("the old calibration was copied back, but the app on {} did not start "
                                       "within {}s",
                                       target, format_seconds(settings_.confirm_timeout_s)),
                           ""};
  // The same restart path as an upload, with rollback wording and no note after the node count.
  // The backup line below shows the resolved path.
  auto nodes = restart_app(request, paths, *pids_before, texts, lines);
  if (!nodes) return nodes.error();
  lines.push_back(fmt::format("backup: {}", backup));
  lines.push_back(fmt::format("reload: {}", paths.reload_command));
  lines.push_back(fmt::format("UVC nodes on the host side: {}", *nodes));
  DeployOutcome o;
  o.summary = fmt::format("rolled back to the backup and loaded: {} is running the calibration parameters from {}",
                          target, backup);
  o.detail = join(lines, "\n");
  o.target = target;
  o.replaced = true;
  o.dry_run = false;
  return o;
}

TextOrError local_sha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reports errno as the failed open left it, or ENOENT's message when errno is zero.
  if (!in) return {std::nullopt, std::generic_category().message(errno ? errno : ENOENT)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Reads in 1 MiB chunks, and gcount covers the short last read. The loop ends at end of file or
  // on an error, and bad() then tells a read error from a normal end.
  std::vector<char> chunk(1 << 20);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {std::nullopt, "read error"};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  // Each byte becomes two lower-case hex digits, so a SHA-256 gives 64 characters, the text
  // compared with the board's digests.
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return {hex, {}};
}

}  // namespace orx::station::deploy
