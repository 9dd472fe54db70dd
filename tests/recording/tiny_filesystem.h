// A file system of a few megabytes that a test mounts for itself (a tmpfs on a scratch folder), so a
// recording can meet a real full disk: ENOSPC from the kernel, free space that statvfs reports.
// Mounting needs CAP_SYS_ADMIN; without it `error()` says why and the caller skips.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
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
    path_ = templ;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", templ, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, options.c_str()) != 0) {
      error_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TinyFilesystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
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
  std::filesystem::path path_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace orx::test
