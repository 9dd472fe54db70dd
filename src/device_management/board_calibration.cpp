// Board calibration management. Every value that reaches the board's shell is either one of the board's
// fixed paths, a checked backup folder or a checked file name, and is quoted; the board host is checked
// before it reaches ssh. The current calibration is always backed up (into a folder of its own) before
// anything is replaced, and uploaded files are staged and then swapped in, so a failed copy never leaves
// the board with a mix of old and new files.
#include "device_management/board_calibration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include "station/deploy/board_address.h"

namespace orx::device_management {
namespace {

namespace fs = std::filesystem;
using station::deploy::CommandOutput;
using station::deploy::output_summary;
using station::deploy::run_command;
using station::deploy::shell_quote;

CommandOutput run_board_ssh(const std::string& board_host, const std::string& command, double timeout_s) {
  return run_command(station::deploy::ssh_argv(fmt::format("root@{}", board_host), command, false), timeout_s, command);
}

std::optional<std::string> host_problem(const std::string& board_host) {
  if (auto problem = station::deploy::board_host_problem(board_host))
    return fmt::format("invalid board host {}: {}", board_host, *problem);
  return std::nullopt;
}

std::string make_stamp(std::string stamp) {
  return stamp.empty() ? station::deploy::deploy_stamp() : stamp;
}

// The backup folder the board reported ("BACKUP=<path>" on its own line).
std::optional<std::string> reported_backup(const std::string& out) {
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = station::deploy::trim(rest.substr(0, nl));
    if (line.starts_with("BACKUP=") && line.size() > 7) return std::string(line.substr(7));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return std::nullopt;
}

// Backs up the current calibration into a folder no other call uses, then runs `then` on the board.
struct Backup {
  std::string dir;
  std::string error;
};

Backup back_up(const std::string& board_host, const std::string& stamp) {
  CommandOutput out = run_board_ssh(board_host, backup_command(stamp), 10.0);
  auto dir = reported_backup(out.stdout_text);
  if (out.status != 0 || !dir) return {{}, output_summary(out)};
  return {*dir, {}};
}

bool safe_name(const std::string& name) {
  return !name.empty() && shell_quote(name) == name && name.find('/') == std::string::npos;
}

}  // namespace

std::string backup_command(const std::string& stamp) {
  const std::string data = shell_quote(kBoardDataDir);
  return fmt::format(
      "mkdir -p {0} && n=0; while :; do b=/root/calib-backup-{1}; [ $n -eq 0 ] || b=$b-$n; mkdir $b 2>/dev/null "
      "&& break; n=$((n+1)); [ $n -lt 100 ] || exit 1; done && for f in {0}/*; do if [ -e \"$f\" ]; then cp -a \"$f\" "
      "$b/ || exit 1; fi; done && echo BACKUP=$b",
      data, shell_quote(stamp));
}

std::string backup_listing_command() {
  return "for d in $(ls -d /opt/dravolune-q218/calibration.bak-* /root/calib-backup-* 2>/dev/null | sort -r | head "
         "-20); do   echo DIR=$d;   if [ -f $d/manifest.json ]; then     BL=$(grep baseline_mm $d/manifest.json | head "
         "-1 | sed 's/[^0-9.]//g');     echo BASELINE=$BL;   fi;   echo ---; done";
}

std::optional<std::string> backup_dir_problem(std::string_view dir) {
  std::string_view rest;
  for (std::string_view prefix :
       {std::string_view("/root/calib-backup-"), std::string_view("/opt/dravolune-q218/calibration.bak-")})
    if (dir.starts_with(prefix)) rest = dir.substr(prefix.size());
  if (rest.empty())
    return fmt::format(
        "{} is not a calibration backup of the board (expected /root/calib-backup-* or "
        "/opt/dravolune-q218/calibration.bak-*)",
        dir);
  for (char c : rest) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return fmt::format("{} is not a calibration backup of the board (unexpected characters in its name)", dir);
  }
  if (rest.find("..") != std::string_view::npos)
    return fmt::format("{} is not a calibration backup of the board (unexpected characters in its name)", dir);
  return std::nullopt;
}

TextResult upload_calibration_package(const std::string& board_host, const std::string& calib_dir,
                                      const station::deploy::Clock& clock, std::string stamp) {
  const fs::path dir(calib_dir);
  std::error_code ec;
  (void)fs::status(dir / "stereo_calib.ini", ec);
  if (ec || !fs::exists(dir / "stereo_calib.ini", ec))
    return {false, "calibration directory is missing stereo_calib.ini"};
  if (auto problem = host_problem(board_host)) return {false, *problem};

  // What will be sent, settled before the board is contacted.
  std::vector<std::pair<std::string, fs::path>> files;
  {
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec) || fec) continue;  // links followed; folders are not entered
      files.emplace_back(station::deploy::utf8_lossy(it->path().filename().string()), it->path());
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
  Backup backup = back_up(board_host, stamp);
  if (!backup.error.empty())
    return {false, fmt::format("failed to back up the board's calibration: {}; nothing was uploaded", backup.error)};

  const std::string data(kBoardDataDir);
  const std::string staging = fmt::format("{}/.upload-{}", data, fs::path(backup.dir).filename().string());
  CommandOutput out = run_board_ssh(board_host, fmt::format("rm -rf {0} && mkdir -p {0}", shell_quote(staging)), 10.0);
  if (out.status != 0) return {false, fmt::format("failed to upload {}: {}", files.front().first, output_summary(out))};
  std::vector<std::string> names;
  for (const auto& [name, path] : files) {
    const std::string remote = fmt::format("{}/{}", staging, name);
    out = run_command(station::deploy::scp_argv(fmt::format("root@{}", board_host), path.string(), remote), 30.0,
                      fmt::format("scp -> {}", remote));
    if (out.status != 0) return {false, fmt::format("failed to upload {}: {}", name, output_summary(out))};
    names.push_back(name);
  }
  out = run_board_ssh(board_host,
                      fmt::format("for f in {0}; do mv -f {1}/$f {2}/$f || exit 1; done && rmdir {1}; sync",
                                  fmt::join(names, " "), shell_quote(staging), shell_quote(data)),
                      30.0);
  if (out.status != 0)
    return {false, fmt::format("failed to swap the uploaded files into {}: {} (the old calibration is in {})", data,
                               output_summary(out), backup.dir)};

  out = run_board_ssh(board_host, std::string(kRestartCommand), 15.0);
  if (out.status != 0)
    return {false, fmt::format("calibration files uploaded to {}, but restarting the service failed: {} (the old "
                               "calibration was backed up to {})",
                               data, output_summary(out), backup.dir)};
  clock.sleep(3.0);
  return {true, fmt::format("calibration files uploaded to {} and the service restarted (the old calibration was "
                            "backed up to {})",
                            data, backup.dir)};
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
      current = std::string(station::deploy::trim(line.substr(4)));
      baseline.reset();
    } else if (line.starts_with("BASELINE=")) {
      std::string_view v = station::deploy::trim(line.substr(9));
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

BackupListResult list_calibration_backups(const std::string& board_host) {
  if (auto problem = host_problem(board_host)) return {std::nullopt, *problem};
  CommandOutput out = run_board_ssh(board_host, backup_listing_command(), 15.0);
  if (out.status != 0)
    return {std::nullopt, fmt::format("failed to read the calibration backup list: {}", output_summary(out))};
  return {parse_backup_listing(out.stdout_text), {}};
}

TextResult restore_calibration(const std::string& board_host, const std::string& backup_dir, std::string stamp) {
  if (auto problem = host_problem(board_host)) return {false, *problem};
  if (auto problem = backup_dir_problem(backup_dir)) return {false, fmt::format("restore failed: {}", *problem)};

  Backup backup = back_up(board_host, make_stamp(std::move(stamp)));
  if (!backup.error.empty())
    return {false,
            fmt::format("restore failed: the current calibration could not be backed up first: {}", backup.error)};

  const std::string src = shell_quote(backup_dir), data = shell_quote(kBoardDataDir);
  const std::string restore = fmt::format(
      "mkdir -p {1} && n=0; for f in {0}/stereo_calib*.* {0}/manifest.json; do if [ -f \"$f\" ]; then cp -f \"$f\" "
      "{1}/ "
      "|| exit 1; n=$((n+1)); fi; done; [ $n -gt 0 ] || {{ echo \"nothing to restore in {0}\" >&2; exit 3; }}",
      src, data);
  CommandOutput out = run_board_ssh(board_host, restore, 30.0);
  if (out.status != 0) return {false, fmt::format("restore failed: {}", output_summary(out))};
  out = run_board_ssh(board_host, std::string(kRestartCommand), 15.0);
  if (out.status != 0)
    return {false, fmt::format("restored calibration files from {}, but restarting the service failed: {}", backup_dir,
                               output_summary(out))};
  return {true, fmt::format("restored calibration files from {} and restarted the service", backup_dir)};
}

}  // namespace orx::device_management