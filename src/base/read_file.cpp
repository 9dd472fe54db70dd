// The bounded file reader; see read_file.h.
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace orx::base {

Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be refused.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return ReadFileError{Kind::cannot_open, errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return ReadFileError{Kind::cannot_open, errno};
  if (S_ISDIR(st.st_mode)) return ReadFileError{Kind::cannot_open, EISDIR};
  if (!S_ISREG(st.st_mode)) return ReadFileError{Kind::not_regular, 0};
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(std::min<std::uintmax_t>(st.st_size, max_bytes)));
  char buffer[65536];
  for (;;) {
    // One byte past the bound is enough to know the file is too large; never read further.
    const std::size_t left = max_bytes - bytes.size();
    const std::size_t want = left < sizeof buffer ? left + 1 : sizeof buffer;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadFileError{Kind::read_failed, errno};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > max_bytes) return ReadFileError{Kind::too_large, 0};
  }
  return bytes;
}

}  // namespace orx::base
