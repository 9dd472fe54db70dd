// Reading a whole file into memory with a bound on its size: only a regular file is read (a FIFO or a
// device would block or never end), and a file larger than the bound, or one that grows past it while
// being read, is refused rather than read.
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

// The bytes of the file at `path`, at most `max_bytes` of them.
Result<std::string, ReadFileError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace orx::base
