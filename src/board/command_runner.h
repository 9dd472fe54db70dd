// The only way the deployment, board discovery and the board calibration commands reach the system:
// external programs run with a time limit (ssh, scp, ip, nmcli), small text files, the clock and the host's
// video nodes, each behind a small interface so tests can stand in for any of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace orx::board {

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  int status = 0;  // exit code; 124 time-out; 127 could not run or its end could not be observed
};

inline constexpr int kStatusTimedOut = 124;
inline constexpr int kStatusCannotRun = 127;

// The process groups of the commands started through it. Each command runs in a group of its own, which
// the end of this process does not reach: a program on its way out ends them here. A group is signalled
// only while its leader is unreaped, so its id cannot have been handed to another process by then.
class CommandGroups {
 public:
  // `on_signal` is called with a group's id just before the group is signalled; empty for no call.
  explicit CommandGroups(std::function<void(int pgid)> on_signal = {}) : on_signal_(std::move(on_signal)) {}

  // Kills every group running now, and from now on every group at its start, until reopen(); answers how
  // many were running.
  std::size_t end_all();
  void reopen();
  bool ended() const;

  // For the runner: a group that started (false: the groups are ended, and it was killed at once), a
  // group about to be reaped, and a group the runner itself signals.
  bool enter(int pgid);
  void leave(int pgid);
  void kill_group(int pgid) const;

 private:
  void signal_locked(int pgid) const;

  std::function<void(int)> on_signal_;
  mutable std::mutex mutex_;
  std::set<int> running_;
  bool ended_ = false;
};

// Whether `out` failed because its connection was ended here: timed out, or its process group ended by
// the program's way out (`groups`, none when not followed). A command that changes the board may still take
// effect there then, so it is never reported as not done.
bool cut_short(const CommandOutput& out, const CommandGroups* groups);

// Runs argv[0] (found through PATH) with the other arguments, stdin from /dev/null and both output streams
// captured, in a process group of its own, entered in `groups` while it runs (none: in no set). At the time
// limit the whole group is killed. `name` is the word the runner's own messages use. Never throws.
CommandOutput run_command(const std::vector<std::string>& argv, double timeout_s, std::string_view name,
                          CommandGroups* groups = nullptr);

// The argument lists of the OpenSSH clients. "--" ends their options, so neither a target nor a command
// can be taken for an option. A detached command starts only while its connection is there (see
// while_connected).
std::vector<std::string> ssh_argv(std::string_view target, std::string_view command, bool detached);

// `command` behind a check, on the board, that the ssh connection which asked for it is still there. sshd
// does not end a command without a terminal when its client goes, so a command held back by a slow board
// would otherwise still run after the program that sent it had given up on it (timed it out, or ended).
// The check writes an empty line back: once sshd has closed the session that write fails, and the remote
// shell ends there. Only a command that has not begun is stopped by it; one already under way runs on.
std::string while_connected(std::string_view command);
// The same check for each later phase of a command (each move of a swap, the rename phase of a restore):
// one cut short during an earlier phase stops there with `status` instead of carrying on once its client
// has gone.
std::string connection_check(int status = 1);
std::vector<std::string> scp_argv(std::string_view target, std::string_view local_path, std::string_view remote_path);

inline constexpr std::string_view kDetachedLog = "/tmp/station_capture_mode.log";

// Quotes a text for a POSIX shell: safe texts stay bare, everything else goes in single quotes.
std::string shell_quote(std::string_view text);
// First line of the trimmed error output, else of the trimmed standard output, else "(no output)".
std::string output_summary(const CommandOutput& output);
// "returned {status}", followed by ": " and the program's own error output (its lines joined by " | ",
// at most kErrorExcerptBytes) when it wrote any: a failed ssh says why it failed, not only that it did.
inline constexpr size_t kErrorExcerptBytes = 400;
std::string returned_text(const CommandOutput& output);
// 60.0 -> "60", 2.5 -> "2.5", 0.125 -> "0.125".
std::string format_seconds(double seconds);
using base::trim;

// ---- Runner interfaces, each with one stateless system implementation. ----

class RemoteShell {
 public:
  virtual ~RemoteShell() = default;
  virtual CommandOutput run(const std::string& target, const std::string& command, bool detached,
                            double timeout_s) const = 0;
};

class RemoteCopy {
 public:
  virtual ~RemoteCopy() = default;
  virtual CommandOutput copy(const std::string& target, const std::filesystem::path& local_path,
                             const std::string& remote_path, double timeout_s) const = 0;
};

class LocalCommand {
 public:
  virtual ~LocalCommand() = default;
  virtual CommandOutput run(const std::vector<std::string>& argv, double timeout_s) const = 0;
};

struct TextOrError {
  std::optional<std::string> text;
  std::string error;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual TextOrError read_text(const std::filesystem::path& path) const = 0;
  std::string read_text_or_empty(const std::filesystem::path& path) const {
    auto r = read_text(path);
    return r.text ? *r.text : std::string();
  }
};

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual void sleep(double seconds) const = 0;
};

class VideoNodeLister {
 public:
  virtual ~VideoNodeLister() = default;
  virtual std::vector<std::string> list() const = 0;
};

// The system runners; with `groups`, every command they start is entered there.
class SshShell final : public RemoteShell {
 public:
  explicit SshShell(std::shared_ptr<CommandGroups> groups = nullptr) : groups_(std::move(groups)) {}
  CommandOutput run(const std::string& target, const std::string& command, bool detached,
                    double timeout_s) const override;

 private:
  std::shared_ptr<CommandGroups> groups_;
};

class ScpCopy final : public RemoteCopy {
 public:
  explicit ScpCopy(std::shared_ptr<CommandGroups> groups = nullptr) : groups_(std::move(groups)) {}
  CommandOutput copy(const std::string& target, const std::filesystem::path& local_path, const std::string& remote_path,
                     double timeout_s) const override;

 private:
  std::shared_ptr<CommandGroups> groups_;
};

class SystemCommand final : public LocalCommand {
 public:
  explicit SystemCommand(std::shared_ptr<CommandGroups> groups = nullptr) : groups_(std::move(groups)) {}
  CommandOutput run(const std::vector<std::string>& argv, double timeout_s) const override;

 private:
  std::shared_ptr<CommandGroups> groups_;
};

class SystemFileReader final : public FileReader {
 public:
  TextOrError read_text(const std::filesystem::path& path) const override;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  void sleep(double seconds) const override;
};

class DevVideoNodes final : public VideoNodeLister {
 public:
  explicit DevVideoNodes(std::filesystem::path dev = "/dev") : dev_(std::move(dev)) {}
  std::vector<std::string> list() const override;

 private:
  std::filesystem::path dev_;
};

// Instant + seconds, for deadlines; a value that is not a positive finite number counts as zero.
Clock::Instant add_seconds(Clock::Instant at, double seconds);

}  // namespace orx::board