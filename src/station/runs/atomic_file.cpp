// Atomic file replacement through a unique temporary sibling and rename.
#include "station/runs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orx::station::runs {

Status<AtomicWriteError> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // The template sits in the target's own folder, so the final rename stays on one filesystem.
  // mkostemp replaces the six X characters with a unique suffix, for example
  // ".poses.json.tmp-a1B2c3".
  std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkostemp writes the chosen name back into the buffer, so from here on `name` rather than
  // `tmpl` names the real file. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(AtomicWriteError{AtomicWriteError::Stage::write, tmpl, std::strerror(errno)});
  // failure removes the temporary file. give_up also closes fd first, so it is used only while fd
  // is still open.
  auto failure = [&](AtomicWriteError::Stage stage, int err) {
    ::unlink(name.data());
    return fail(AtomicWriteError{stage, std::filesystem::path(name.data()), std::strerror(err)});
  };
  auto give_up = [&](int err) {
    ::close(fd);
    return failure(AtomicWriteError::Stage::write, err);
  };
  if (::fchmod(fd, 0644) != 0) return give_up(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may store fewer bytes than asked, so the loop resumes at `done` until every byte is
    // written. EINTR retries the same call.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the rename makes them the target's content.
  if (::fsync(fd) != 0) return give_up(errno);
  // Once close has failed, fd is not closed again; only the file is removed.
  if (::close(fd) != 0) return failure(AtomicWriteError::Stage::write, errno);
  if (::rename(name.data(), target.c_str()) != 0) return failure(AtomicWriteError::Stage::replace, errno);
  return Done{};
}

}  // namespace orx::station::runs
