// Thread naming with pthread_setname_np; see thread_name.h.
#include "base/thread_name.h"

#include <pthread.h>

namespace orx::base {
namespace {
thread_local std::string full_name;
}

std::string kernel_thread_name(std::string_view name) {
  std::size_t cut = name.size() < 15 ? name.size() : 15;
  // Step back over continuation bytes so the kernel name stays valid UTF-8.
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  full_name.assign(name);
  pthread_setname_np(pthread_self(), kernel_thread_name(name).c_str());
}

const std::string& current_thread_name() {
  return full_name;
}

}  // namespace orx::base