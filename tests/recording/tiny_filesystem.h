// A file system of a few megabytes that a test mounts for itself (a tmpfs), so a recording can meet a
// real full disk: ENOSPC from the kernel, free space that statvfs reports. No privilege is needed:
// without CAP_SYS_ADMIN a child process enters a user and mount namespace of its own (as `unshare
// --user --map-root-user --mount` does), mounts the tmpfs there and holds it until the test lets go;
// the test reaches it through /proc/<child>/root. Where the system refuses user namespaces (or
// ThreadSanitizer's runtime keeps the forked child threaded), `error()` says why.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orx::test {

class TinyFilesystem {
 public:
  explicit TinyFilesystem(uint64_t bytes) {
    char templ[] = "/tmp/orx-tinyfs-XXXXXX";
    if (!::mkdtemp(templ)) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    folder_ = templ;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    // Where the test may mount (as root), here; else in a namespace of its own.
    if (::mount("tmpfs", templ, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) == 0) {
      mounted_here_ = true;
      path_ = folder_;
      return;
    }
    // Everything the child needs is made before the fork: after it, the child only makes system calls.
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1\n";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1\n";
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
      error_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const Failure failed = mount_in_own_namespace(uid_map, gid_map, options);
      (void)!::write(ready[1], &failed, sizeof failed);
      if (failed.step != nullptr) ::_exit(1);
      char end;
      (void)!::read(hold[0], &end, 1);  // returns once the test closes its end (or is gone)
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    if (child_ < 0) {
      error_ = std::string("fork: ") + std::strerror(errno);
      ::close(ready[0]);
      return;
    }
    Failure failed{"no answer from the child", 0};
    const bool answered = ::read(ready[0], &failed, sizeof failed) == static_cast<ssize_t>(sizeof failed);
    ::close(ready[0]);
    if (!answered || failed.step != nullptr) {
      error_ = std::string("mounting a tmpfs in a user namespace: ") + failed.step +
               (failed.error ? std::string(": ") + std::strerror(failed.error) : std::string());
      return;
    }
    path_ = "/proc/" + std::to_string(child_) + "/root" + folder_.string();
  }
  ~TinyFilesystem() {
    if (mounted_here_) ::umount2(folder_.c_str(), MNT_DETACH);
    // A tmpfs in the child's namespace goes with it.
    if (hold_ >= 0) ::close(hold_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove(folder_, ec);
  }
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;

  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return path_; }

  uint64_t free_bytes() const {
    struct statvfs info {};
    if (::statvfs(path_.c_str(), &info) != 0) return 0;
    return uint64_t{info.f_bavail} * info.f_frsize;
  }

  // Adds to a filler file until no more than `leave` bytes stay free (or the disk refuses more).
  bool fill_leaving(uint64_t leave) {
    const uint64_t room = free_bytes();
    if (room <= leave) return true;
    std::ofstream filler(path_ / "filler", std::ios::binary | std::ios::app);
    std::vector<char> block(64 * 1024, 'x');
    for (uint64_t left = room - leave; left > 0 && filler;) {
      const uint64_t n = std::min<uint64_t>(left, block.size());
      filler.write(block.data(), static_cast<std::streamsize>(n));
      filler.flush();
      left -= n;
    }
    filler.close();
    return free_bytes() <= leave;
  }

 private:
  struct Failure {
    const char* step;  // null: mounted
    int error;
  };

  // In the child: its own user namespace (the caller's user is its root) and mount namespace, with the
  // tmpfs on the folder. Only system calls, as after a fork of a threaded process.
  Failure mount_in_own_namespace(const std::string& uid_map, const std::string& gid_map,
                                 const std::string& options) const {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed outright takes the mount with it
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return {"unshare", errno};
    const auto write_file = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return written;
    };
    if (!write_file("/proc/self/setgroups", "deny")) return {"/proc/self/setgroups", errno};
    if (!write_file("/proc/self/uid_map", uid_map)) return {"/proc/self/uid_map", errno};
    if (!write_file("/proc/self/gid_map", gid_map)) return {"/proc/self/gid_map", errno};
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {"making / private", errno};
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0)
      return {"mount", errno};
    return {nullptr, 0};
  }

  std::filesystem::path folder_;  // the mount point, in the child's namespace
  std::filesystem::path path_;    // the same folder, reached from here
  std::string error_;
  bool mounted_here_ = false;
  pid_t child_ = -1;
  int hold_ = -1;
};

}  // namespace orx::test
