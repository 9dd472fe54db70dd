// The process's limit on open files, which sockets, recordings, the run's images, the camera and an
// upload's pipes all draw on: raised once at start-up as far as the system lets a process go, and read
// by whoever hands out a share of it.
#pragma once

#include <cstdint>

namespace orx::base {

// Raises the soft limit on open files to the hard limit (the soft one is often 1024 while the system
// allows far more). Nothing here uses select(), whose descriptor sets stop at 1024.
void raise_open_files_limit();

// The soft limit on open files now; 0 when it cannot be read, UINT64_MAX when there is none.
std::uint64_t open_files_limit();

}  // namespace orx::base
