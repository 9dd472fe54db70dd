// Moved to base/guarded.hpp; this forwarder serves code written against the old place until it has
// merged, and then goes.
#pragma once

#include "base/guarded.hpp"

namespace orx {
using base::Guarded;
using base::GuardedMutex;
using base::PoisonedLock;
}  // namespace orx
