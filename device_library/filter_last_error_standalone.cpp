// Per-thread last-error text for building the depth filters on their own, before the library core
// that owns the real buffer is part of the build.
#include <cstring>

#include "filter_last_error.h"
#include "orx_depth_filters.h"

namespace {
thread_local char g_last_error[512];
}

namespace orx::filters {
void set_last_error_text(const char* text, std::size_t length) {
    if (length > 511) length = 511;
    if (length) std::memcpy(g_last_error, text, length);
    g_last_error[length] = '\0';
}
}  // namespace orx::filters

extern "C" const char* orx_get_last_error(void) { return g_last_error; }
