// External programs with a time limit: spawned into a process group of their own (so a time-out kills
// everything they started), both output pipes drained by reader threads whose joins are bounded, so a
// stray grandchild that keeps a pipe open can never hang the caller.
#include "board/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/read_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

// Passed to posix_spawnp so the child inherits the program's environment.
extern char** environ;

namespace orx::board {
namespace {

// How long the readers may take to reach the end of their pipes once the program has ended.
constexpr auto kReaderGrace = std::chrono::seconds(2);

// Shared through shared_ptr by run_command and one reader thread. data is written only by drain
// and read only after that thread is joined. done, under mutex, tells a bounded waiter that drain
// has returned.
struct PipeReader {
  base::UniqueFd fd;
  std::string data;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  // The 50 ms poll timeout is what bounds how long a stop request takes to be noticed. drain ends
  // at end of file (read returns 0, also after POLLHUP) or on any error other than EINTR/EAGAIN.
  // done is set on every exit path.
  void drain() {
    char buffer[16384];
    while (!stop.load()) {
      pollfd p{fd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) continue;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> held(mutex);
    done = true;
    cv.notify_all();
  }

  // True when drain returned within bound; a zero bound only checks.
  bool wait_done(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> held(mutex);
    return cv.wait_for(held, bound, [this] { return done; });
  }
};

void set_reader_name() {
  pthread_setname_np(pthread_self(), "cmd-reader");
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

// The c != 0 test is needed because strchr matches the string's terminating NUL for 0.
bool is_safe_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("%+,-./:=@_", c) != nullptr;
}

}  // namespace

// Marks the set ended before signalling, so any later enter is killed on entry; answers how many
// groups were signalled.
std::size_t CommandGroups::end_all() {
  std::lock_guard held(mutex_);
  ended_ = true;
  for (int pgid : running_) signal_locked(pgid);
  return running_.size();
}

// Only clears the flag; groups already killed stay killed.
void CommandGroups::reopen() {
  std::lock_guard held(mutex_);
  ended_ = false;
}

bool CommandGroups::ended() const {
  std::lock_guard held(mutex_);
  return ended_;
}

// The group is registered even when killed at once, so the caller's leave still finds it; false
// means it was killed on entry.
bool CommandGroups::enter(int pgid) {
  std::lock_guard held(mutex_);
  running_.insert(pgid);
  if (ended_) signal_locked(pgid);
  return !ended_;
}

void CommandGroups::leave(int pgid) {
  std::lock_guard held(mutex_);
  running_.erase(pgid);
}

void CommandGroups::kill_group(int pgid) const {
  std::lock_guard held(mutex_);
  signal_locked(pgid);
}

// Called with mutex_ held. The negative pid sends SIGKILL, which cannot be caught, to the whole
// group.
void CommandGroups::signal_locked(int pgid) const {
  if (on_signal_) on_signal_(pgid);
  ::kill(-pgid, SIGKILL);
}

CommandOutput run_command(const std::vector<std::string>& argv, double timeout_s, std::string_view name,
                          CommandGroups* groups) {
  if (argv.empty()) return {"", fmt::format("cannot run {}: the command is empty", name), kStatusCannotRun};

  // O_CLOEXEC keeps these ends out of other children; adddup2 gives the child fds 1 and 2 without
  // the flag. Stdin comes from /dev/null.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    return {"", fmt::format("cannot run {}: {}", name, errno_text(errno)), kStatusCannotRun};
  base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    return {"", fmt::format("cannot run {}: {}", name, errno_text(errno)), kStatusCannotRun};
  base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets an empty signal mask and default actions for these signals, since ignored
  // dispositions and blocked masks otherwise carry over exec. setpgroup(0) makes a group whose id
  // equals the child's pid.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches PATH when args[0] has no slash.
  int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the child holds the write ends now, so the readers see the end when it (and its group) closes them.
  out_write.reset();
  err_write.reset();

  auto out = std::make_shared<PipeReader>();
  auto err = std::make_shared<PipeReader>();
  out->fd = std::move(out_read);
  err->fd = std::move(err_read);

  if (spawn_error != 0)
    return {"", fmt::format("cannot run {}: {} (is it not installed, or not on PATH?)", name, errno_text(spawn_error)),
            kStatusCannotRun};

  // The child is only observed (WNOWAIT) until its group has been dealt with, and reaped last: while it is
  // an unreaped zombie its pid, which is also its group's id, cannot be handed to another process, so a
  // signal to the group reaches this command's processes and no one else's.
  bool reaped = false;
  int wstatus = 0;
  // Used when the caller passes no set, so the code below always has one.
  CommandGroups own;
  CommandGroups& set = groups ? *groups : own;
  auto kill_group = [&] {
    if (!reaped) set.kill_group(pid);
  };
  // Left before it is reaped: the set signals a group only while its leader is unreaped.
  auto reap = [&] {
    set.leave(pid);
    if (reaped) return;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {}
    reaped = true;
  };
  set.enter(pid);
  // Answers 1 once the child has exited, 0 while it runs (WNOHANG leaves si_pid 0, hence the
  // zeroed siginfo), and -1 on an error other than EINTR, with errno kept.
  auto wait_ended = [&](bool block) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) == 0)
        return info.si_pid == pid ? 1 : 0;
      if (errno != EINTR) return -1;
    }
  };
  std::thread out_thread, err_thread;
  // Starting a thread may throw system_error. The group is killed and reaped first; a failure can
  // only leave the first reader running, so only it is stopped and joined.
  try {
    out_thread = std::thread([out] {
      set_reader_name();
      out->drain();
    });
    err_thread = std::thread([err] {
      set_reader_name();
      err->drain();
    });
  } catch (const std::system_error&) {
    kill_group();
    reap();
    out->stop = true;
    err->stop = true;
    if (out_thread.joinable()) out_thread.join();
    return {"", fmt::format("cannot run {}: failed to spawn thread", name), kStatusCannotRun};
  }

  // Bounded joins: a reader that has not reached the end of its pipe in time is told to stop (it notices
  // within one poll period), after whatever still holds the pipe in the program's group is killed.
  auto collect = [&](bool kill_stragglers) {
    // stdout gets kReaderGrace; stderr gets its own kReaderGrace only if stdout finished, else it
    // is only checked. Example: a grandchild keeps stdout open, so after 2 s stderr is checked at
    // once, the group is killed and each reader gets 200 ms more. The joins then take at most
    // about one poll period.
    bool out_done = out->wait_done(kReaderGrace);
    bool err_done = err->wait_done(out_done ? kReaderGrace : std::chrono::steady_clock::duration::zero());
    if ((!out_done || !err_done) && kill_stragglers) {
      kill_group();
      out_done = out->wait_done(std::chrono::milliseconds(200));
      err_done = err->wait_done(std::chrono::milliseconds(200));
    }
    out->stop = true;
    err->stop = true;
    out_thread.join();
    err_thread.join();
  };

  const bool limited = std::isfinite(timeout_s) && timeout_s > 0;
  // The timeout is capped at 1e9 seconds before conversion, so the steady_clock duration cannot
  // overflow.
  const auto deadline =
      std::chrono::steady_clock::now() + (limited ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(std::min(timeout_s, 1e9)))
                                                  : std::chrono::steady_clock::duration::zero());
  for (;;) {
    // Polled every 20 ms without reaping (WNOWAIT), so the group id stays this command's while it
    // is checked.
    const int ended = wait_ended(false);
    if (ended == 1) break;
    if (ended < 0) {
      const int e = errno;
      // ECHILD: the child was reaped elsewhere (SIGCHLD ignored), so its group id may already be someone else's.
      if (e == ECHILD) {
        set.leave(pid);
        reaped = true;
      }
      // A no-op once the ECHILD case marked it reaped.
      kill_group();
      collect(false);
      reap();
      return {"", fmt::format("cannot run {}: {}", name, errno_text(e)), kStatusCannotRun};
    }
    // The kill and the blocking wait come before collect, so the readers see end of file from
    // every killed writer. stdout is kept; stderr is replaced by the time-out, e.g. "ssh timed out
    // (2.5s)".
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group();
      wait_ended(true);
      collect(true);
      reap();
      return {base::utf8_lossy(out->data), fmt::format("{} timed out ({}s)", name, format_seconds(timeout_s)),
              kStatusTimedOut};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // With kill_stragglers true, leftover group members that still hold a pipe are killed here.
  collect(true);
  reap();
  // A signal death reads as 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
  int status = WIFEXITED(wstatus)     ? WEXITSTATUS(wstatus)
               : WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus)
                                      : kStatusCannotRun;
  return {base::utf8_lossy(out->data), base::utf8_lossy(err->data), status};
}

std::vector<std::string> ssh_argv(std::string_view target, std::string_view command, bool detached) {
  // BatchMode forbids password prompts and "--" keeps a target beginning with '-' from being read
  // as an option. Detached, the command is quoted into nohup sh -c, backgrounded with its output
  // sent to kDetachedLog, and preceded by the connection check.
  std::vector<std::string> argv{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "--", std::string(target)};
  if (detached)
    argv.push_back(while_connected(fmt::format("nohup sh -c {} >{} 2>&1 &", shell_quote(command), kDetachedLog)));
  else
    argv.emplace_back(command);
  return argv;
}

// A nonzero status counts as cut short only while the set is ended; a zero status never does, even
// then.
bool cut_short(const CommandOutput& out, const CommandGroups* groups) {
  return out.status == kStatusTimedOut || (out.status != 0 && groups && groups->ended());
}

std::string connection_check(int status) {
  // Written to the session's own output: a write to a closed pipe either kills the shell (SIGPIPE) or fails.
  return fmt::format("printf '\\n' || exit {}", status);
}

std::string while_connected(std::string_view command) {
  // while_connected("ls") gives printf '\n' || exit 1; ls, so the command does not run when the
  // session's output is gone.
  return fmt::format("{}; {}", connection_check(1), command);
}

std::vector<std::string> scp_argv(std::string_view target, std::string_view local_path, std::string_view remote_path) {
  // scp reads an operand with a colon before its first slash as remote: such a local path is made explicit.
  std::string local(local_path);
  auto colon = local.find(':');
  // No slash makes find answer npos, which is greater than any colon: "a:b" becomes "./a:b", while
  // "dir/a:b" is left as it is.
  if (colon != std::string::npos && local.find('/') > colon) local = "./" + local;
  return {"scp",
          "-q",
          "-o",
          "BatchMode=yes",
          "-o",
          "ConnectTimeout=5",
          "--",
          local,
          fmt::format("{}:{}", target, remote_path)};
}

// Empty text becomes '' and text of safe characters only is returned bare; otherwise the text is
// single-quoted with each quote written as '\'': it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  if (text.empty()) return "''";
  if (std::all_of(text.begin(), text.end(), [](char c) { return is_safe_shell_char(static_cast<unsigned char>(c)); }))
    return std::string(text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// The first line of trimmed stderr, else of trimmed stdout, else "(no output)".
std::string output_summary(const CommandOutput& output) {
  std::string_view text = trim(output.stderr_text);
  if (text.empty()) text = trim(output.stdout_text);
  text = text.substr(0, text.find('\n'));
  return text.empty() ? std::string("(no output)") : std::string(text);
}

std::string returned_text(const CommandOutput& output) {
  std::string excerpt;
  std::string_view rest = output.stderr_text;
  // Nonempty trimmed lines are joined with " | " until the limit is reached; the last line may
  // overshoot and is cut below. Example: stderr "a\n\n b \n" with status 1 gives "returned 1: a |
  // b".
  while (!rest.empty() && excerpt.size() < kErrorExcerptBytes) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!excerpt.empty()) excerpt += " | ";
    excerpt.append(line);
  }
  if (excerpt.empty()) return fmt::format("returned {}", output.status);
  if (excerpt.size() > kErrorExcerptBytes) {
    // Cut on a character boundary, so the excerpt stays valid UTF-8.
    size_t cut = kErrorExcerptBytes;
    while (cut > 0 && (static_cast<unsigned char>(excerpt[cut]) & 0xC0) == 0x80) --cut;
    excerpt.resize(cut);
    excerpt += "…";
  }
  return fmt::format("returned {}: {}", output.status, excerpt);
}

std::string format_seconds(double seconds) {
  // NaN gives "0". Infinite or whole values print as integers clamped to the int64 range: 30.0
  // gives "30". Others get three decimals, trimmed: 1.5 gives "1.500", then "1.5", and 0.0004
  // gives "0.000", then "0".
  if (std::isnan(seconds)) return "0";
  if (!std::isfinite(seconds) || seconds - std::floor(seconds) < 2.2e-16) {
    const double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    const double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    if (seconds >= hi) return std::to_string(std::numeric_limits<std::int64_t>::max());
    if (seconds <= lo) return std::to_string(std::numeric_limits<std::int64_t>::min());
    return std::to_string(static_cast<std::int64_t>(std::floor(seconds)));
  }
  std::string text = fmt::format("{:.3f}", seconds);
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

CommandOutput SshShell::run(const std::string& target, const std::string& command, bool detached,
                            double timeout_s) const {
  // Every run goes through the shared groups_, so end_all reaches it.
  return run_command(ssh_argv(target, command, detached), timeout_s, "ssh", groups_.get());
}

CommandOutput ScpCopy::copy(const std::string& target, const std::filesystem::path& local_path,
                            const std::string& remote_path, double timeout_s) const {
  return run_command(scp_argv(target, local_path.string(), remote_path), timeout_s, "scp", groups_.get());
}

CommandOutput SystemCommand::run(const std::vector<std::string>& argv, double timeout_s) const {
  // An empty argv gets an empty name; run_command then refuses it.
  return run_command(argv, timeout_s, argv.empty() ? std::string_view() : std::string_view(argv[0]), groups_.get());
}

TextOrError SystemFileReader::read_text(const std::filesystem::path& path) const {
  // Bounded at kSysfsAttributeMaxBytes. Each error kind has its own words, with read_failed and
  // anything else reading "read error"; text that is not valid UTF-8 is refused.
  auto read = base::read_file(path, base::kSysfsAttributeMaxBytes);
  if (!read) {
    switch (read.error().kind) {
      case base::ReadFileError::Kind::cannot_open:
        return {std::nullopt, errno_text(read.error().code)};
      case base::ReadFileError::Kind::not_regular:
        return {std::nullopt, "not a regular file"};
      case base::ReadFileError::Kind::too_large:
        return {std::nullopt, fmt::format("larger than {} bytes", base::kSysfsAttributeMaxBytes)};
      case base::ReadFileError::Kind::read_failed:
        break;
    }
    return {std::nullopt, "read error"};
  }
  std::string text = std::move(*read);
  if (!base::is_valid_utf8(text)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(text), {}};
}

void SystemClock::sleep(double seconds) const {
  // A non-finite or non-positive value returns at once; the wait is capped at 1e9 seconds.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

std::vector<std::string> DevVideoNodes::list() const {
  // Entries whose names begin with "video", as full paths, in string order (video10 before
  // video2). An error opening or stepping the directory yields what was gathered so far.
  std::vector<std::string> nodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(dev_, ec), end;
  if (ec) return nodes;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with("video")) nodes.push_back((dev_ / name).string());
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

Clock::Instant add_seconds(Clock::Instant at, double seconds) {
  // Same guard and cap as SystemClock::sleep: a non-positive or non-finite value leaves the
  // instant unchanged.
  if (!std::isfinite(seconds) || seconds <= 0) return at;
  return at +
         std::chrono::duration_cast<Clock::Instant::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

}  // namespace orx::board
