// How the depth filters leave their message in the library's per-thread last-error text.
#pragma once
#include <cstddef>

namespace orx::filters {
void set_last_error_text(const char* text, std::size_t length);
}
