// Exclusive creation and no-replace publication of files; see file_publish.h.
#include "base/file_publish.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace orx::base {

namespace fs = std::filesystem;

// For errno 2 on Linux this gives "No such file or directory (os error 2)".
std::string errno_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string FileError::text() const {
  return errno_text(code);
}

// lstat does not follow the final link, so a dangling symbolic link still counts as occupied.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<NewFile, FileError> NewFile::create(const fs::path& path, mode_t mode) {
  // O_EXCL with O_NOFOLLOW refuses any existing entry, a symbolic link included. The umask still
  // trims `mode`.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return FileError{errno, path};
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial writes and retries on EINTR. A write that returns zero is reported as EIO so
// the loop cannot spin forever.
Status<FileError> NewFile::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError{errno, path_};
    if (n == 0) return FileError{EIO, path_};
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Done{};
}

Status<FileError> NewFile::close() {
  // The descriptor is cleared before closing, so the destructor never closes it a second time,
  // even when close fails.
  if (::close(std::exchange(fd_, -1)) != 0) return FileError{errno, path_};
  return Done{};
}

Status<FileError> NewFile::sync_and_close() {
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    // errno is saved before close, which could overwrite it. The descriptor is still closed when
    // fsync fails.
    const int err = errno;
    ::close(fd);
    return FileError{err, path_};
  }
  if (::close(fd) != 0) return FileError{errno, path_};
  return Done{};
}

// Unlinks by path, whether or not the descriptor was still open.
void NewFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  ::unlink(path_.c_str());
}

Status<FileError> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A failed create leaves whatever occupies `path` untouched. Only a file this call created is
  // discarded.
  auto file = NewFile::create(path, mode);
  if (!file) return file.error();
  auto written = file->write_all(bytes.data(), bytes.size());
  if (written) written = file->sync_and_close();
  if (!written) file->discard();
  return written;
}

Status<FileError> rename_no_replace(const fs::path& from, const fs::path& to) {
  // EINVAL or ENOSYS mean the file system or kernel lacks the flag. Any other error, EEXIST
  // included, is returned naming `to`.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Done{};
  if (errno != EINVAL && errno != ENOSYS) return FileError{errno, to};
  // Without the flag a hard link fails when the name is taken, just the same (files only).
  if (::link(from.c_str(), to.c_str()) != 0) return FileError{errno, to};
  ::unlink(from.c_str());
  return Done{};
}

fs::path unique_sibling(const fs::path& target) {
  // The pid separates processes and the counter separates calls in one process. The random part
  // makes a clash with a leftover from an earlier process of the same pid unlikely, and
  // NewFile::create's O_EXCL refuses one anyway.
  static std::atomic<unsigned long long> counter{0};
  std::random_device random;
  return target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
         std::to_string(random());
}

Status<FileError> replace_file(const fs::path& target, std::string_view content, mode_t mode,
                               bool keep_temp_on_rename_failure) {
  const fs::path temp = unique_sibling(target);
  auto file = NewFile::create(temp, mode);
  if (!file) return file.error();
  auto written = file->write_all(content.data(), content.size());
  // The mode exactly as asked, whatever the umask took away; a file system that keeps no modes is fine.
  if (written) (void)::fchmod(file->fd(), mode);
  // The content reaches the disk before the rename, so `target` never names a file whose data is
  // not yet written.
  if (written) written = file->sync_and_close();
  if (!written) {
    file->discard();
    return written;
  }
  // rename replaces `target` in one step, so readers see either the old or the new file. On
  // failure the error names `target`, not the temporary file.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    if (!keep_temp_on_rename_failure) ::unlink(temp.c_str());
    return FileError{err, target};
  }
  return Done{};
}

}  // namespace orx::base
