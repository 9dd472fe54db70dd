// The context: the current list of cameras, device handles copied from it, and the hot-plug
// monitor thread that re-enumerates at an interval and reports removed and added cameras.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "device_record.h"
#include "orx.h"

namespace orx {

// Everything the context and its monitor thread share. The monitor thread keeps its own reference,
// so a context destroyed from inside its callback cannot pull the state out from under it.
struct ContextState {
  std::mutex mutex;
  std::vector<DeviceRecord> devices;
  std::condition_variable wake;
  std::thread monitor;
  bool stop = false;
  uint64_t generation = 0;
  uint32_t interval_ms = 0;
  orx_device_changed_callback callback = nullptr;
  void* user = nullptr;
  // Monitor cycles that threw (an allocation or lock failure); the monitor counts them and goes on.
  uint64_t failed_cycles = 0;
  // Test seams, empty in production: run by a stop between its join and its clean-up, and by the
  // monitor at the start of each cycle under the lock (it may throw).
  std::function<void()> after_stop_join;
  std::function<void()> before_cycle;
};

// Info blocks of the records of `a` that have no matching record in `b`, in the order of `a`.
std::vector<orx_device_info> diff_device_lists(const std::vector<DeviceRecord>& a, const std::vector<DeviceRecord>& b);

// Monitor threads that have started and not yet finished, in the whole process (for tests and tools).
size_t live_monitor_threads();

}  // namespace orx

struct orx_context {
  std::shared_ptr<orx::ContextState> state;
};
