// Board calibration management. Every value that reaches the board's shell is either one of the board's
// fixed paths, a checked backup folder or a checked file name, and is quoted; the board host is checked
// before it reaches ssh. The current calibration is always backed up (into a folder of its own) before
// anything is replaced, and uploaded files are staged and then swapped in, so a failed copy never leaves
// the board with a mix of old and new files.
#include "base/text.h"
#include "device_management/board_calibration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "board/board_address.h"
#include "board/board_files.h"

namespace orx::device_management {
namespace {

namespace fs = std::filesystem;
using board::CommandOutput;
using board::cut_short;
using board::output_summary;
using board::run_command;
using board::shell_quote;

// The board's user is root unless the operator named one.
std::string ssh_target(const std::string& board_host) {
  return board::ssh_target(board_host);
}

CommandOutput run_board_ssh(const std::string& board_host, const std::string& command, double timeout_s,
                            board::CommandGroups* groups = nullptr) {
  return run_command(board::ssh_argv(ssh_target(board_host), command, false), timeout_s, command, groups);
}

// A command that changes the board's files or restarts its service: it runs only while its connection is
// there, so one held back by a slow board never runs after this call has given up on it. Its messages name
// the command without that check.
CommandOutput change_on_board(const std::string& board_host, const std::string& command, double timeout_s,
                              board::CommandGroups* groups = nullptr) {
  return run_command(board::ssh_argv(ssh_target(board_host), board::while_connected(command), false), timeout_s,
                     command, groups);
}

// Why `path` cannot be sent as a file of the calibration folder: it must be a regular file reached without
// following a symbolic link, so nothing outside the folder is ever uploaded. ENOENT is answered as nothing
// found (`missing` set).
std::optional<std::string> regular_file_problem(const fs::path& path, bool* missing = nullptr) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT && missing) *missing = true;
    if (e == ELOOP) return "it is a symbolic link (only regular files inside the calibration directory are uploaded)";
    return std::generic_category().message(e);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "it is not a regular file";
  return std::nullopt;
}

std::optional<std::string> host_problem(const std::string& board_host) {
  if (auto problem = board::board_host_problem(board_host))
    return fmt::format("invalid board host {}: {}", base::echo_plain(board_host), *problem);
  return std::nullopt;
}

std::string make_stamp(std::string stamp) {
  return stamp.empty() ? board::deploy_stamp() : stamp;
}

// The folder the board reported on a line "<key><path>".
std::optional<std::string> reported_backup(const std::string& out, std::string_view key) {
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = board::trim(rest.substr(0, nl));
    if (line.starts_with(key) && line.size() > key.size()) return std::string(line.substr(key.size()));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return std::nullopt;
}

// The current calibration, backed up into a folder no other call uses.
struct Backup {
  std::string dir;
  bool empty = false;  // the data folder had nothing to back up, and no folder was kept
  std::string error;
  bool open = false;  // cut short: it may still take effect on the board
};

Backup back_up(const std::string& board_host, const std::string& stamp, board::CommandGroups* groups = nullptr) {
  CommandOutput out = change_on_board(board_host, backup_command(stamp), 10.0, groups);
  if (cut_short(out, groups))
    return {{},
            false,
            fmt::format("{}; the backup may still take effect on the board (in /root/calib-backup-{} or a folder named "
                        "after it)",
                        output_summary(out), stamp),
            true};
  if (out.status == 0) {
    if (auto dir = reported_backup(out.stdout_text, "BACKUP=")) return {*dir, false, {}, false};
    if (auto dir = reported_backup(out.stdout_text, "NOTHING_BACKED_UP=")) return {*dir, true, {}, false};
  }
  return {{}, false, output_summary(out), false};
}

// Where the calibration from before a change went, for the messages.
std::string backed_up_text(const Backup& backup, std::string_view what) {
  if (backup.empty) return fmt::format("the board had no calibration files before {}, so nothing was backed up", what);
  return fmt::format("the old calibration was backed up to {}", backup.dir);
}

bool safe_name(const std::string& name) {
  return !name.empty() && shell_quote(name) == name && name.find('/') == std::string::npos;
}

}  // namespace

std::string backup_command(const std::string& stamp) {
  const std::string data = shell_quote(kBoardDataDir);
  // A backup with nothing in it is no backup: a restore pointed at it would find nothing to restore.
  return fmt::format(
      "mkdir -p {0} && n=0; while :; do b=/root/calib-backup-{1}; [ $n -eq 0 ] || b=$b-$n; mkdir $b 2>/dev/null "
      "&& break; n=$((n+1)); [ $n -lt 100 ] || exit 1; done && for f in {0}/*; do if [ -e \"$f\" ]; then cp -a \"$f\" "
      "$b/ || exit 1; fi; done && if [ -n \"$(ls -A $b)\" ]; then echo BACKUP=$b; else rmdir $b && echo "
      "NOTHING_BACKED_UP=$b; fi",
      data, shell_quote(stamp));
}

std::string backup_listing_command() {
  return "for d in $(ls -d /opt/dravolune-q218/calibration.bak-* /root/calib-backup-* 2>/dev/null | sort -r | head "
         "-20); do   echo DIR=$d;   if [ -f $d/manifest.json ]; then     BL=$(grep baseline_mm $d/manifest.json | head "
         "-1 | sed 's/[^0-9.]//g');     echo BASELINE=$BL;   fi;   echo ---; done";
}

std::optional<std::string> backup_dir_problem(std::string_view dir) {
  return board::backup_folder_problem(dir, "/root");
}

TextResult upload_calibration_package(const std::string& board_host, const std::string& calib_dir,
                                      const board::Clock& clock, std::string stamp, board::FollowedWork* work) {
  const fs::path dir(calib_dir);
  std::error_code ec;
  bool missing = false;
  if (auto problem = regular_file_problem(dir / "stereo_calib.ini", &missing)) {
    if (missing) return {false, "calibration directory is missing stereo_calib.ini"};
    return {false, fmt::format("failed to upload stereo_calib.ini: {}; nothing was sent to the board", *problem)};
  }
  if (auto problem = host_problem(board_host)) return {false, *problem};

  // What will be sent, settled before the board is contacted: the folder's regular files. A symbolic link
  // could carry any file of this computer to the board, so one refuses the whole upload.
  std::vector<std::pair<std::string, fs::path>> files;
  {
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      const auto type = it->symlink_status(fec).type();
      if (fec || type == fs::file_type::directory) continue;  // folders are not entered
      const std::string name = base::utf8_lossy(it->path().filename().string());
      if (auto problem = regular_file_problem(it->path()))
        return {false, fmt::format("failed to upload {}: {}; nothing was sent to the board", name, *problem)};
      files.emplace_back(name, it->path());
    }
  }
  if (files.empty())
    return {false, fmt::format("no calibration files to upload in {}: nothing was sent to the board", calib_dir)};
  for (const auto& [name, path] : files)
    if (!safe_name(name))
      return {false, fmt::format("failed to upload {}: the file name has characters the board's shell would interpret; "
                                 "nothing was sent to the board",
                                 name)};

  stamp = make_stamp(std::move(stamp));
  board::CommandGroups* groups = work ? work->groups().get() : nullptr;
  Backup backup = back_up(board_host, stamp, groups);
  if (!backup.error.empty())
    return {false, fmt::format("failed to back up the board's calibration: {}; nothing was uploaded", backup.error),
            backup.open};

  const std::string data(kBoardDataDir);
  const std::string target = ssh_target(board_host);
  const std::string staging = fmt::format("{}/.upload-{}", data, fs::path(backup.dir).filename().string());
  // From here until the swap empties it (or it is removed), the staging folder is followed, so that an
  // upload cut short by the program's end does not leave it unnamed.
  if (work) work->staged(target, staging);
  auto unstaged = [&] {
    if (work) work->unstaged(staging);
  };
  CommandOutput out =
      change_on_board(board_host, fmt::format("rm -rf {0} && mkdir -p {0}", shell_quote(staging)), 10.0, groups);
  if (out.status != 0) {
    // Only an upload that was ended may have made the folder: the way out that ended it removes it.
    if (!(groups && groups->ended())) unstaged();
    if (cut_short(out, groups))
      return {false,
              fmt::format("failed to upload {}: {}; creating the staging folder may still take effect on the "
                          "board: {} may appear there (remove it if it does)",
                          files.front().first, output_summary(out), staging),
              true};
    return {false, fmt::format("failed to upload {}: {}", files.front().first, output_summary(out))};
  }
  std::vector<std::string> names;
  for (const auto& [name, path] : files) {
    const std::string remote = fmt::format("{}/{}", staging, name);
    out = run_command(board::scp_argv(target, path.string(), remote), 30.0, fmt::format("scp -> {}", remote), groups);
    if (out.status != 0) {
      // Nothing was swapped in: the staged copies are of no use to anyone.
      if (change_on_board(board_host, fmt::format("rm -rf {}", shell_quote(staging)), 10.0, groups).status == 0)
        unstaged();
      return {false, fmt::format("failed to upload {}: {}", name, output_summary(out))};
    }
    names.push_back(name);
  }
  // From here on only the swap empties the staging folder, and each of its moves checks its connection
  // first: a swap cut short stops between two whole files, and the folder keeps the rest.
  if (work) work->swapping(staging);
  out = change_on_board(
      board_host,
      fmt::format("for f in {0}; do {3}; mv -f {1}/$f {2}/$f || exit 1; done && rmdir {1}; sync", fmt::join(names, " "),
                  shell_quote(staging), shell_quote(data), board::connection_check(1)),
      30.0, groups);
  if (out.status != 0) {
    const std::string old_data =
        backup.empty ? backed_up_text(backup, "this upload") : fmt::format("the old calibration is in {}", backup.dir);
    if (cut_short(out, groups)) {
      // Named here for good: removing it could race the moves still under way on the board.
      unstaged();
      return {false,
              fmt::format("failed to swap the uploaded files into {}: {}; the swap may still take effect on the board "
                          "({}); the staging folder {} is left on the board with the files not swapped in yet",
                          data, output_summary(out), old_data, staging),
              true};
    }
    if (work) work->swap_over(staging);
    return {false,
            fmt::format("failed to swap the uploaded files into {}: {} ({})", data, output_summary(out), old_data)};
  }
  unstaged();

  out = change_on_board(board_host, std::string(kRestartCommand), 15.0, groups);
  if (out.status != 0)
    return {false,
            fmt::format("calibration files uploaded to {}, but restarting the service failed: {}{} ({})", data,
                        output_summary(out),
                        cut_short(out, groups) ? "; the restart may still take effect on the board" : "",
                        backed_up_text(backup, "this upload")),
            cut_short(out, groups)};
  clock.sleep(3.0);
  return {true, fmt::format("calibration files uploaded to {} and the service restarted ({})", data,
                            backed_up_text(backup, "this upload"))};
}

std::vector<CalibrationBackup> parse_backup_listing(std::string_view text) {
  std::vector<CalibrationBackup> entries;
  std::string current;
  std::optional<double> baseline;
  auto finish = [&] {
    CalibrationBackup b;
    b.directory = current;
    std::string_view last = current;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
    if (last.starts_with("calib-backup-"))
      last.remove_prefix(13);
    else if (last.starts_with("calibration.bak-"))
      last.remove_prefix(16);
    b.timestamp = std::string(last);
    b.baseline_mm = baseline;
    entries.push_back(std::move(b));
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4) continue;
    if (line.starts_with("DIR=")) {
      if (!current.empty()) finish();
      current = std::string(board::trim(line.substr(4)));
      baseline.reset();
    } else if (line.starts_with("BASELINE=")) {
      std::string_view v = board::trim(line.substr(9));
      if (v.empty()) continue;
      double value = 0;
      auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (err == std::errc() && end == v.data() + v.size() && std::isfinite(value))
        baseline = value;
      else
        baseline.reset();
    }
  }
  if (!current.empty()) finish();
  return entries;
}

BackupListResult list_calibration_backups(const std::string& board_host, board::FollowedWork* work) {
  if (auto problem = host_problem(board_host)) return {std::nullopt, *problem};
  CommandOutput out = run_board_ssh(board_host, backup_listing_command(), 15.0, work ? work->groups().get() : nullptr);
  if (out.status != 0)
    return {std::nullopt, fmt::format("failed to read the calibration backup list: {}", output_summary(out))};
  return {parse_backup_listing(out.stdout_text), {}};
}

TextResult restore_calibration(const std::string& board_host, const std::string& backup_dir, std::string stamp,
                               board::FollowedWork* work) {
  if (auto problem = host_problem(board_host)) return {false, *problem};
  board::CommandGroups* groups = work ? work->groups().get() : nullptr;
  if (auto problem = backup_dir_problem(backup_dir)) return {false, fmt::format("restore failed: {}", *problem)};

  // Checked before anything is made on the board: a backup that cannot be restored leaves no new backup.
  CommandOutput out = run_board_ssh(board_host, restore_guard_command(backup_dir), 15.0, groups);
  if (out.status != 0) return {false, fmt::format("restore failed: {}", output_summary(out))};
  std::vector<std::string> names;
  for (const auto& name : restore_listing(out.stdout_text)) {
    if (!safe_name(name))
      return {false, fmt::format("restore failed: {} holds a file whose name the board's shell would interpret: {}",
                                 base::echo_plain(backup_dir, base::kPathEchoShown), name)};
    names.push_back(name);
  }
  if (names.empty())
    return {false, fmt::format("restore failed: nothing to restore in {}",
                               base::echo_plain(backup_dir, base::kPathEchoShown))};

  Backup backup = back_up(board_host, make_stamp(std::move(stamp)), groups);
  if (!backup.error.empty())
    return {false,
            fmt::format("restore failed: the current calibration could not be backed up first: {}", backup.error),
            backup.open};
  auto failed = [&](const std::string& why, bool open = false) {
    if (backup.empty)
      return TextResult{false,
                        fmt::format("restore failed: {} (the board had no calibration files before the "
                                    "restore, so nothing was backed up)",
                                    why),
                        open};
    return TextResult{false,
                      fmt::format("restore failed: {} (the calibration from before the restore was backed up "
                                  "to {})",
                                  why, backup.dir),
                      open};
  };

  const std::string data(kBoardDataDir);
  out = run_board_ssh(board_host, board::restore_files_command(backup_dir, data, names), 30.0, groups);
  if (cut_short(out, groups))
    return failed(fmt::format("{}; the copy back may still take effect on the board", output_summary(out)), true);
  if (out.status != 0) return failed(output_summary(out));
  out = run_board_ssh(board_host, board::digest_pair_command(backup_dir, data, names), 30.0, groups);
  if (out.status != 0)
    return failed(fmt::format("the restored files cannot be compared with the backup: {}", output_summary(out)));
  if (auto differs = board::digest_pair_problem(out.stdout_text, names)) return failed(*differs);

  out = change_on_board(board_host, std::string(kRestartCommand), 15.0, groups);
  if (out.status != 0)
    return {false,
            fmt::format("restored calibration files from {}, but restarting the service failed: {}{}", backup_dir,
                        output_summary(out),
                        cut_short(out, groups) ? "; the restart may still take effect on the board" : ""),
            cut_short(out, groups)};
  return {true, fmt::format("restored calibration files from {} and restarted the service", backup_dir)};
}

std::string restore_guard_command(const std::string& backup_dir) {
  // The calibration proper must be complete; the manifest and the other calibration files go back with it
  // when the backup has them.
  const std::string src = shell_quote(backup_dir);
  return fmt::format(
      "[ -d {0} ] || {{ echo \"nothing to restore in {0}\" >&2; exit 3; }}; n=0; for f in {0}/stereo_calib*.* "
      "{0}/manifest.json; do [ -f \"$f\" ] && n=$((n+1)); done; [ $n -gt 0 ] || {{ echo \"nothing to restore in {0}\" "
      ">&2; exit 3; }}; for f in {1}; do [ -f {0}/$f ] || {{ echo \"{0} is not a complete calibration: it has no $f\" "
      ">&2; exit 3; }}; done; for f in {0}/stereo_calib*.* {0}/manifest.json; do [ -f \"$f\" ] && echo "
      "\"FILE=${{f##*/}}\"; "
      "done; true",
      src, fmt::join(kRequiredRestoreFiles, " "));
}

std::vector<std::string> restore_listing(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = board::trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("FILE=") && line.size() > 5) {
      std::string name(line.substr(5));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace orx::device_management
