// Reading a whole file into memory with a bound on its size: only a regular file is read (a FIFO or a
// device would block or never end), and a file with more bytes than the bound is refused rather than
// read. The size the file system reports is never trusted: a sysfs attribute reports a page however
// little it holds, a procfs file reports nothing, and a file may grow while it is read, so the bytes are
// read to the end and counted.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace orx::base {

struct ReadFileError {
  enum class Kind {
    cannot_open,  // open or fstat failed (`code`); a folder fails with EISDIR
    not_regular,  // a FIFO, socket or device
    too_large,    // more than the bound
    read_failed,  // read failed (`code`)
  };
  Kind kind = Kind::cannot_open;
  int code = 0;  // the errno, for cannot_open and read_failed
};

// A sysfs attribute holds at most what the kernel formats into one page.
inline constexpr std::size_t kSysfsAttributeMaxBytes = 4096;

// The bytes of the file at `path`, at most `max_bytes` of them.
Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orx::base
