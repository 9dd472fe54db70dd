// Moved to base/thread_name.hpp; this forwarder serves code written against the old place until it
// has merged, and then goes.
#pragma once

#include "base/thread_name.hpp"

namespace orx {
using base::current_thread_name;
using base::kernel_thread_name;
using base::set_current_thread_name;
}  // namespace orx
