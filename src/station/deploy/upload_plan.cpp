// Builders of the board's shell commands and of the read-only upload and rollback plans.
#include "station/deploy/upload_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "board/command_runner.h"
#include "board/followed_work.h"
#include "station/deploy/deploy_transport.h"

namespace orx::station::deploy {
namespace {

std::string names(const DeployPaths& p) {
  return fmt::format("{}", fmt::join(p.files, " "));
}

std::string join_lines(const std::vector<std::string>& lines) {
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

// The list is built once, on the first call, and every caller gets a reference to that same
// vector.
const std::vector<std::string>& delivery_files() {
  static const std::vector<std::string> files = {"stereo_calib.ini", "stereo_calib_left_mesh.bin",
                                                 "stereo_calib_right_mesh.bin", "manifest.json"};
  return files;
}

// With "-p" an existing folder is no error and missing parents are made, so repeating this step
// before a retried upload does not fail.
std::string mkdir_command(const DeployPaths& p) {
  return while_connected(fmt::format("mkdir -p {} {}", shell_quote(p.remote_dir), shell_quote(p.staging_dir)));
}

// It runs inside the staging folder, so each sha256sum output line names the bare file rather than
// a path.
std::string checksum_command(const DeployPaths& p) {
  return fmt::format("cd {} && sha256sum {}", shell_quote(p.staging_dir), names(p));
}

// The base name is put in twice, so each retry tries base-1, base-2 and so on rather than stacking
// suffixes. The loop gives up when n reaches 100, so the last name tried is base-99. These are the
// suffixes reported_backup_dir accepts.
std::string backup_command(const DeployPaths& p) {
  // A plain "mkdir" succeeds only for a folder that did not exist, so two uploads within one second never
  // share (and overwrite) a backup. "|| exit 1": a loop's status is only that of its last step, so a failed
  // copy in the middle would otherwise pass as a complete backup.
  return while_connected(fmt::format(
      "b={0}; n=0; mkdir -p \"$(dirname \"$b\")\" && until mkdir \"$b\" 2>/dev/null; do n=$((n+1)); [ $n -lt 100 ] "
      "|| exit 1; b={0}-$n; done && for f in {1}; do if [ -e {2}/$f ]; then cp -p {2}/$f \"$b\"/$f || exit 1; fi; "
      "done && if [ -n \"$(ls -A \"$b\")\" ]; then echo BACKUP=$b && ls -1 \"$b\"; else rmdir \"$b\" && echo "
      "NOTHING_BACKED_UP=$b; fi",
      shell_quote(p.backup_dir), names(p), shell_quote(p.remote_dir)));
}

// The first line that begins with `key` decides the result, and later lines are never looked at.
// For example, with planned "/data/bk", the line "BACKUP=/data/bk-3" gives "/data/bk-3", while
// "BACKUP=/data/bk-x" or "BACKUP=/other" gives nullopt.
std::optional<std::string> reported_backup_dir(std::string_view output, std::string_view planned,
                                               std::string_view key) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = trim(output.substr(0, nl));
    // A last line with no newline empties the rest, so the loop ends after it.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    std::string_view dir = line.substr(key.size());
    // A reported folder outside the planned name rejects the whole output rather than moving on to
    // another line.
    if (!dir.starts_with(planned)) return std::nullopt;
    std::string_view suffix = dir.substr(planned.size());
    if (suffix.empty()) return std::string(dir);
    // A suffix is '-' followed by 1 to 3 digits, which covers -1..-99 from backup_command.
    if (suffix.size() < 2 || suffix.size() > 4 || suffix.front() != '-') return std::nullopt;
    for (char c : suffix.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
    return std::string(dir);
  }
  return std::nullopt;
}

// mv -f replaces each file in the data folder. The quiet rmdir removes the staging folder only
// once it is empty.
std::string swap_command(const DeployPaths& p) {
  // Each move checks its connection first: a swap cut short stops between two whole files, and its staging
  // folder keeps the rest.
  return while_connected(
      fmt::format("for f in {0}; do {3}; mv -f {1}/$f {2}/$f || exit 1; done && rmdir {1} 2>/dev/null; sync", names(p),
                  shell_quote(p.staging_dir), shell_quote(p.remote_dir), connection_check(1)));
}

std::string cleanup_staging_command(const DeployPaths& p) {
  return remove_staging_command(p.staging_dir);
}

std::string restore_command(const DeployPaths& p) {
  return restore_files_command(p.backup_dir, p.remote_dir, p.files);
}

// The bracket keeps the pattern from matching the command line of the shell that runs this pgrep.
// The PIDs are sorted and comma-joined, for example "812,97,", to match the NOW value in
// confirmation_command.
std::string pid_set_command() {
  return "pgrep -f '[v]orn_stereo_depth_live' 2>/dev/null | sort | tr '\\n' ','";
}

std::string unit_state_command(const std::string& unit) {
  return fmt::format("systemctl is-active {} 2>/dev/null", shell_quote(unit));
}

// APP_RUNNING needs the unit to be active and a matching process to exist. When a PID set from
// before is given, it also needs that set to differ from the current one. Example: before "97,"
// and now "130," with the unit active gives APP_RUNNING, while now "97," gives APP_FREE.
std::string confirmation_command(const std::string& unit, const std::string& pids_before) {
  std::string before;
  // Spaces and the characters tab through carriage return are dropped, so a captured "97,\n"
  // compares equal to the shell's "97,".
  for (char c : pids_before)
    if (!(c == ' ' || (c >= '\t' && c <= '\r'))) before.push_back(c);
  const std::string now = fmt::format("NOW=$(pgrep -f {} 2>/dev/null | sort | tr '\\n' ',')", shell_quote(kAppPattern));
  const std::string unit_state = fmt::format("UNIT=$({})", unit_state_command(unit));
  const std::string cond = before.empty() ? std::string("[ -n \"$NOW\" ]")
                                          : fmt::format("[ -n \"$NOW\" ] && [ \"$NOW\" != {} ]", shell_quote(before));
  return fmt::format("{}; {}; if {} && [ \"$UNIT\" = \"active\" ]; then echo APP_RUNNING; else echo APP_FREE; fi", now,
                     unit_state, cond);
}

// The scp lines are display text naming each copy, not shell commands. The confirmation uses no
// earlier PID set, because a plan has not captured one.
std::vector<std::string> upload_plan_lines(const DeployPaths& p) {
  std::vector<std::string> lines;
  lines.push_back(mkdir_command(p));
  for (const auto& name : p.files)
    lines.push_back(fmt::format("scp {} -> {}:{}/{}", name, p.target, p.staging_dir, name));
  lines.push_back(checksum_command(p));
  lines.push_back(backup_command(p));
  lines.push_back(swap_command(p));
  lines.push_back(pid_set_command());
  lines.push_back(p.reload_command);
  lines.push_back(confirmation_command(p.unit, ""));
  return lines;
}

// replaced=false and dry_run=true mark the outcome as a plan. The detail field shows the same
// lines, joined by newlines.
DeployOutcome upload_plan_outcome(const std::string& target, std::vector<std::string> lines) {
  DeployOutcome o;
  o.summary = fmt::format("Upload plan (read-only, board not touched): {}", target);
  o.detail = join_lines(lines);
  o.target = target;
  o.commands = std::move(lines);
  o.replaced = false;
  o.dry_run = true;
  return o;
}

// Same order as a rollback: the PID set, the restore, the backup and data digests, the reload,
// then the confirmation.
std::vector<std::string> rollback_plan_lines(const DeployPaths& p) {
  return {pid_set_command(), restore_command(p), digest_pair_command(p.backup_dir, p.remote_dir, p.files),
          p.reload_command, confirmation_command(p.unit, "")};
}

DeployOutcome rollback_plan_outcome(const std::string& target, const std::string& backup,
                                    std::vector<std::string> lines) {
  DeployOutcome o;
  o.summary = fmt::format("Rollback plan (read-only, board not touched): {} from {}", target, backup);
  o.detail = join_lines(lines);
  o.target = target;
  o.commands = std::move(lines);
  o.replaced = false;
  o.dry_run = true;
  return o;
}

}  // namespace orx::station::deploy
