// Spawning, reading and reaping a child process; see child_process.h.
#include "support/program/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

// The process environment that `child_environment` filters.
extern char** environ;

namespace orx::test {

namespace {

// Drops inherited entries that start with any `drop_env` prefix, or whose name plus '=' begins an
// entry of `spawn.env`, then appends `spawn.env`. For example, inherited "PATH=/a" with env
// {"PATH=/b"} leaves only "PATH=/b". An inherited entry without '=' has an empty key and is
// dropped whenever `spawn.env` is non-empty.
std::vector<std::string> child_environment(const ChildSpawn& spawn) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool keep = true;
    for (const auto& prefix : spawn.drop_env) keep = keep && !entry.starts_with(prefix);
    // A variable the spawn sets replaces the inherited one (with both, the first would win).
    const auto key = entry.substr(0, entry.find('=') + 1);
    for (const auto& set : spawn.env) keep = keep && !std::string_view(set).starts_with(key);
    if (keep) out.emplace_back(entry);
  }
  out.insert(out.end(), spawn.env.begin(), spawn.env.end());
  return out;
}

// The pointers stay valid only while `texts` is neither changed nor destroyed; the list ends with
// the null that posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// With an empty argv or any pipe or spawn failure, pid_ ends up at or below 0 and no descriptor
// stays open. The pipes are close-on-exec, so the child keeps only the copies placed on
// descriptors 1 and 2.
ChildProcess::ChildProcess(const ChildSpawn& spawn) {
  if (spawn.argv.empty()) return;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (spawn.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (spawn.capture_stderr) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (spawn.cwd) posix_spawn_file_actions_addchdir_np(&actions, spawn.cwd->c_str());
  // Mutable copies, because posix_spawn takes char* and the strings must outlive the call.
  std::vector<std::string> args = spawn.argv;
  std::vector<std::string> env = child_environment(spawn);
  auto argv = pointers(args);
  auto envp = pointers(env);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawn.capture_stderr) ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (pid_ <= 0) {
    close_fd(out_);
    close_fd(err_);
  }
}

// A still-running child is killed with SIGKILL and reaped.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop(SIGKILL);
  close_fd(out_);
  close_fd(err_);
}

// Without a timeout the read blocks until a newline or end of file. With one, each wait polls only
// the time left, and an expired deadline returns nullopt while keeping the buffered text.
std::optional<std::string> ChildProcess::read_line(std::optional<std::chrono::milliseconds> timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
  while (out_ >= 0) {
    // For example, pending "a\nb" returns "a" and keeps "b".
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (timeout) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // On a poll timeout or error the loop goes round again, and the deadline check above then
      // ends it.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    }
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(out_);
      break;
    }
    pending_.append(buffer, static_cast<size_t>(n));
  }
  // The output ended: a last line without its newline still counts.
  if (pending_.empty()) return std::nullopt;
  return std::exchange(pending_, std::string());
}

// Also drops buffered partial output, so later reads return nullopt.
void ChildProcess::close_output() {
  close_fd(out_);
  pending_.clear();
}

// Reads to end of file, so it blocks until the child closes its stderr. It closes err_ afterwards,
// so a second call returns "".
std::string ChildProcess::read_error() {
  std::string text;
  char buffer[512];
  for (ssize_t n; err_ >= 0 && (n = ::read(err_, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close_fd(err_);
  return text;
}

// Signal 0 sends nothing and only waits. Once reaped, later calls return the stored status.
int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return status_;
  if (signal != 0) ::kill(pid_, signal);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  pid_ = -1;
  status_ = status;
  return status_;
}

// Returns nullopt when the pidfd cannot be opened or the bound expires, and otherwise reaps the
// child through stop(0).
std::optional<int> ChildProcess::wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return status_;
  // The process's descriptor becomes readable when it ends.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (ended < 0) return std::nullopt;
  pollfd p{ended, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {}
  ::close(ended);
  if (ready != 1) return std::nullopt;
  return stop(0);
}

// A normal exit gives its code and a signal gives 128 + its number (SIGKILL 9 gives 137). A
// negative status gives -1.
int exit_status(int wait_status) {
  if (wait_status < 0) return -1;
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Counts the entries of /proc/<pid>/fd, or returns 0 when that directory cannot be read.
std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

}  // namespace orx::test
