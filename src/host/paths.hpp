// Moved to base/paths.hpp; this forwarder serves code written against the old place until it has
// merged, and then goes.
#pragma once

#include "base/paths.hpp"

namespace orx::host {
using base::downloads_dir;
using base::home_dir;
using base::parse_user_dirs_download;
}  // namespace orx::host
