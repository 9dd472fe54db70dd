// Writing files that appear whole or not at all: a new file is created exclusively (never through a
// link, never over a leftover), flushed to the disk, and published under its final name by a rename
// that refuses to replace anything; or, for a file that is meant to be replaced, written to a unique
// sibling and renamed over the old one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace orx::base {

// An errno and the path it concerns.
struct FileError {
  int code = 0;
  std::filesystem::path path;
  std::string text() const;  // "<message> (os error <code>)"
};

// "<message> (os error <code>)" for an errno.
std::string errno_text(int code);

// True when anything occupies `path`, a dangling symbolic link included.
bool anything_at(const std::filesystem::path& path);

// A file this process created; closed on every path, removed only when the caller asks.
class NewFile {
 public:
  // O_CREAT | O_EXCL | O_NOFOLLOW: fails with EEXIST when anything is at `path`.
  static Result<NewFile, FileError> create(const std::filesystem::path& path, mode_t mode = 0644);
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  Status<FileError> write_all(const void* data, std::size_t size);
  // Closes without flushing (the caller publishes a whole folder, or flushes otherwise).
  Status<FileError> close();
  // fsync, then close.
  Status<FileError> sync_and_close();
  // Hands the descriptor to the caller, who closes it from now on.
  int release() { return std::exchange(fd_, -1); }
  // Closes (when still open) and unlinks the file.
  void discard();

 private:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Writes `bytes` to a new file at `path` (which must not exist) and flushes it to the disk; on a
// failure the file is removed again.
Status<FileError> write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Moves `from` to `to` only when nothing is at `to` (EEXIST otherwise). On file systems without
// RENAME_NOREPLACE a hard link, which fails on a taken name just the same, publishes a file.
Status<FileError> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// A sibling of `target` that no other writer picks: "<target>.tmp-<pid>-<counter>-<random>".
std::filesystem::path unique_sibling(const std::filesystem::path& target);

// Writes `content` to a unique sibling of `target` and renames it over `target`. A failure names the
// path that failed: the temporary file while writing, `target` at the rename. The temporary file is
// removed after a failure, unless `keep_temp_on_rename_failure` and the rename failed.
Status<FileError> replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode,
                               bool keep_temp_on_rename_failure = false);

}  // namespace orx::base