// Thread names: the kernel keeps 15 bytes, logs keep the full name.
#pragma once

#include <string>
#include <string_view>

namespace orx::base {

// Names the calling thread (cut to 15 bytes for the kernel) and remembers the full name for logs.
void set_current_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when none was given.
const std::string& current_thread_name();

// The name as the kernel stores it: at most 15 bytes, never cutting a UTF-8 sequence in half.
std::string kernel_thread_name(std::string_view name);

}  // namespace orx::base