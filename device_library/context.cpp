// The context: enumeration into its device list, refresh, device handles, and the device monitor
// thread with its generation-based stop, which may be driven from inside its own callback.
#include "context.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "flat_interface.h"

namespace orx {
namespace {

std::atomic<size_t> g_live_monitors{0};

// Monitor threads stopped from inside their own callback cannot join themselves. They are parked
// here with a flag they raise as their last act, and joined by the next stop in the process, so no
// thread is ever left detached.
struct ParkedMonitor {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

struct MonitorGraveyard {
  std::mutex mutex;
  std::vector<ParkedMonitor> parked;
};

MonitorGraveyard& graveyard() {
  static MonitorGraveyard* const instance = new MonitorGraveyard;  // never destroyed: see backend_mutex
  return *instance;
}

void reap_parked_monitors();

void park_monitor(std::thread thread, std::shared_ptr<std::atomic<bool>> finished) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(reap_parked_monitors); });
  MonitorGraveyard& yard = graveyard();
  std::lock_guard lock(yard.mutex);
  yard.parked.push_back({std::move(thread), std::move(finished)});
}

// Joins the parked monitors that have finished (never the calling thread).
void reap_parked_monitors() {
  std::vector<ParkedMonitor> done;
  {
    MonitorGraveyard& yard = graveyard();
    std::lock_guard lock(yard.mutex);
    auto keep = std::stable_partition(yard.parked.begin(), yard.parked.end(), [](const ParkedMonitor& m) {
      return !(m.finished->load() && m.thread.get_id() != std::this_thread::get_id());
    });
    std::move(keep, yard.parked.end(), std::back_inserter(done));
    yard.parked.erase(keep, yard.parked.end());
  }
  for (ParkedMonitor& monitor : done) monitor.thread.join();
}

// Each monitor thread's finished flag, reachable from the thread itself.
thread_local std::shared_ptr<std::atomic<bool>> t_monitor_finished;

bool same_serial(const orx_device_info& a, const orx_device_info& b) {
  return std::strncmp(a.serial, b.serial, sizeof a.serial) == 0;
}

bool same_record(const DeviceRecord& a, const DeviceRecord& b) {
  if (a.further_text != b.further_text || a.streams.size() != b.streams.size()) return false;
  for (size_t i = 0; i < a.streams.size(); ++i) {
    const StreamEntry& x = a.streams[i];
    const StreamEntry& y = b.streams[i];
    if (x.symbolic_link != y.symbolic_link || x.further_text != y.further_text ||
        x.profile.stream_kind != y.profile.stream_kind || x.profile.pixel_format != y.profile.pixel_format ||
        x.profile.width != y.profile.width || x.profile.height != y.profile.height) {
      return false;
    }
  }
  return true;
}

// Enumerates under the process-wide backend mutex; anything thrown counts as a failed enumeration.
orx_status enumerate_for_monitor(std::vector<DeviceRecord>& devices) {
  std::lock_guard backend_lock(backend_mutex());
  try {
    return enumerate_backend_devices(devices);
  } catch (const std::exception& error) {
    return fail(ORX_STATUS_INTERNAL_ERROR, error.what());
  } catch (...) {
    return fail(ORX_STATUS_INTERNAL_ERROR, "device enumeration failed with an unknown error");
  }
}

// One monitor cycle after its wait: enumerate, swap the list, report the difference. Called and
// returning with the lock held; false when the monitor was stopped or replaced meanwhile.
bool monitor_cycle(ContextState& state, std::unique_lock<std::mutex>& lock, uint64_t generation) {
  if (state.before_cycle) state.before_cycle();
  lock.unlock();
  std::vector<DeviceRecord> fresh;
  const orx_status status = enumerate_for_monitor(fresh);
  lock.lock();
  if (state.stop || state.generation != generation) return false;
  if (status != ORX_STATUS_OK) return true;  // keep the old list; the message stays in this thread

  std::vector<orx_device_info> removed = diff_device_lists(state.devices, fresh);
  std::vector<orx_device_info> added = diff_device_lists(fresh, state.devices);
  std::vector<DeviceRecord> old = std::move(state.devices);
  state.devices = std::move(fresh);
  if ((removed.empty() && added.empty()) || state.callback == nullptr) return true;

  const orx_device_changed_callback callback = state.callback;
  void* const user = state.user;
  lock.unlock();
  old.clear();
  try {
    callback(removed.data(), removed.size(), added.data(), added.size(), user);
  } catch (...) {
    // A callback that throws must not end the process; the next cycle goes on.
  }
  lock.lock();
  return true;
}

void device_monitor_main(std::shared_ptr<ContextState> state, uint64_t generation, uint32_t interval_ms,
                         std::shared_ptr<std::atomic<bool>> finished) {
  pthread_setname_np(pthread_self(), "orx-monitor");
  std::unique_lock lock(state->mutex, std::defer_lock);
  try {
    lock.lock();
    while (!state->stop && state->generation == generation) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
      if (state->wake.wait_until(lock, deadline, [&] { return state->stop || state->generation != generation; })) {
        break;
      }
      try {
        if (!monitor_cycle(*state, lock, generation)) break;
      } catch (...) {
        // A failed cycle (allocation, a throwing seam) is counted and the monitor keeps
        // watching; the caller was told the monitor runs, so it must not end unseen.
        if (!lock.owns_lock()) lock.lock();
        ++state->failed_cycles;
      }
    }
  } catch (...) {
    // Only the lock itself can fail here; the monitor then ends and says so in its state, so
    // the next call to set a callback starts a fresh one.
  }
  if (lock.owns_lock()) lock.unlock();
  state.reset();
  g_live_monitors.fetch_sub(1);
  finished->store(true);
}

// Stops the monitor: a new generation, the stop flag and a wake-up under the lock; then a join, or
// parking the thread when this is the monitor thread itself; then the callback fields are cleared,
// but only when no other caller has started a monitor since (a newer generation is not ours).
void stop_device_monitor(ContextState& state) {
  std::thread thread;
  uint64_t own_generation = 0;
  {
    std::lock_guard lock(state.mutex);
    own_generation = ++state.generation;
    state.stop = true;
    state.wake.notify_all();
    thread = std::move(state.monitor);
  }
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id()) {
      park_monitor(std::move(thread), t_monitor_finished);
    } else {
      thread.join();
    }
  }
  if (state.after_stop_join) state.after_stop_join();
  {
    std::lock_guard lock(state.mutex);
    if (state.generation == own_generation && !state.monitor.joinable()) {
      state.callback = nullptr;
      state.user = nullptr;
      state.interval_ms = 0;
      state.stop = false;
    }
  }
  reap_parked_monitors();
}

orx_status open_record(const DeviceRecord& record, orx_device** out_device) {
  orx_device* device = new (std::nothrow) orx_device;
  if (device == nullptr) return ORX_STATUS_INTERNAL_ERROR;
  try {
    device->record = record;
  } catch (...) {
    delete device;
    throw;
  }
  *out_device = device;
  return ORX_STATUS_OK;
}

}  // namespace

std::vector<orx_device_info> diff_device_lists(const std::vector<DeviceRecord>& a, const std::vector<DeviceRecord>& b) {
  std::vector<orx_device_info> missing;
  for (const DeviceRecord& record : a) {
    auto partner = std::find_if(b.begin(), b.end(),
                                [&](const DeviceRecord& other) { return same_serial(record.info, other.info); });
    if (partner == b.end() || !same_record(record, *partner)) {
      orx_device_info info = record.info;
      info.size = ORX_DEVICE_INFO_SIZE;
      info.version = ORX_ABI_VERSION;
      missing.push_back(info);
    }
  }
  return missing;
}

size_t live_monitor_threads() {
  return g_live_monitors.load();
}

}  // namespace orx

using orx::fail;
using orx::guarded_call;

extern "C" {

orx_status orx_context_create(orx_context** out_context) {
  if (out_context == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "out_context is null");
  *out_context = nullptr;
  return guarded_call([&]() -> orx_status {
    orx_context* context = new (std::nothrow) orx_context;
    if (context == nullptr) return fail(ORX_STATUS_INTERNAL_ERROR, "failed to allocate SDK context");
    std::unique_ptr<orx_context> owner(context);
    owner->state = std::make_shared<orx::ContextState>();
    orx_status status;
    {
      std::lock_guard backend_lock(orx::backend_mutex());
      status = orx::enumerate_backend_devices(owner->state->devices);
    }
    if (status != ORX_STATUS_OK) return status;
    *out_context = owner.release();
    return ORX_STATUS_OK;
  });
}

orx_status orx_context_refresh(orx_context* context) {
  if (context == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "context is null");
  return guarded_call([&]() -> orx_status {
    std::vector<orx::DeviceRecord> fresh;
    orx_status status;
    {
      std::lock_guard backend_lock(orx::backend_mutex());
      status = orx::enumerate_backend_devices(fresh);
    }
    if (status != ORX_STATUS_OK) return status;
    {
      std::lock_guard lock(context->state->mutex);
      fresh.swap(context->state->devices);
    }
    return ORX_STATUS_OK;  // the old list is freed here, outside the lock
  });
}

void orx_context_destroy(orx_context* context) {
  if (context == nullptr) return;
  try {
    orx::stop_device_monitor(*context->state);
  } catch (...) {
    // Destruction never fails; a monitor that could not be stopped still holds its own state.
  }
  delete context;
}

size_t orx_context_get_device_count(const orx_context* context) {
  if (context == nullptr) return 0;
  std::lock_guard lock(context->state->mutex);
  return context->state->devices.size();
}

orx_status orx_context_get_device_info(const orx_context* context, size_t index, orx_device_info* out_info) {
  return guarded_call([&]() -> orx_status {
    if (context == nullptr) return fail(ORX_STATUS_NOT_FOUND, "device index is outside the current enumeration");
    std::lock_guard lock(context->state->mutex);
    if (index >= context->state->devices.size()) {
      return fail(ORX_STATUS_NOT_FOUND, "device index is outside the current enumeration");
    }
    if (!orx::check_record(out_info, ORX_DEVICE_INFO_SIZE)) {
      return fail(ORX_STATUS_INVALID_ARGUMENT, orx::kGenericOutputMessage);
    }
    orx::copy_out(out_info, context->state->devices[index].info);
    return ORX_STATUS_OK;
  });
}

orx_status orx_context_open_device(orx_context* context, size_t index, orx_device** out_device) {
  if (out_device == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "output device is null");
  *out_device = nullptr;
  return guarded_call([&]() -> orx_status {
    if (context == nullptr) {
      return fail(ORX_STATUS_INVALID_ARGUMENT, "context, output device, or device index is invalid");
    }
    std::lock_guard lock(context->state->mutex);
    if (index >= context->state->devices.size()) {
      return fail(ORX_STATUS_INVALID_ARGUMENT, "context, output device, or device index is invalid");
    }
    return orx::open_record(context->state->devices[index], out_device);
  });
}

orx_status orx_context_open_device_by_serial(orx_context* context, const char* serial, orx_device** out_device) {
  if (context == nullptr || serial == nullptr || *serial == '\0' || out_device == nullptr) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, "context, serial, or output device is invalid");
  }
  *out_device = nullptr;
  return guarded_call([&]() -> orx_status {
    std::lock_guard lock(context->state->mutex);
    for (const orx::DeviceRecord& record : context->state->devices) {
      if (std::strncmp(record.info.serial, serial, sizeof record.info.serial) == 0 &&
          std::strlen(serial) < sizeof record.info.serial) {
        return orx::open_record(record, out_device);
      }
    }
    return fail(ORX_STATUS_NOT_FOUND, "device serial is not present in the current enumeration");
  });
}

orx_status orx_context_set_device_changed_callback(orx_context* context, uint32_t interval_ms,
                                                   orx_device_changed_callback callback, void* user) {
  if (context == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "context is null");
  if (callback != nullptr && interval_ms < 20) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, "device monitor interval must be at least 20 ms");
  }
  return guarded_call([&]() -> orx_status {
    std::shared_ptr<orx::ContextState> state = context->state;
    while (true) {
      orx::stop_device_monitor(*state);
      if (callback == nullptr) return ORX_STATUS_OK;
      std::lock_guard lock(state->mutex);
      if (state->monitor.joinable()) continue;  // another caller started one meanwhile: stop it too
      state->callback = callback;
      state->interval_ms = interval_ms;
      state->user = user;
      const uint64_t generation = state->generation;
      auto finished = std::make_shared<std::atomic<bool>>(false);
      orx::g_live_monitors.fetch_add(1);
      try {
        // Started under the lock so that the thread is in the context before anyone can stop it;
        // its first act is to wait for this lock.
        state->monitor = std::thread([state, generation, interval_ms, finished]() mutable {
          orx::t_monitor_finished = finished;
          orx::device_monitor_main(std::move(state), generation, interval_ms, finished);
          orx::t_monitor_finished.reset();
        });
      } catch (...) {
        orx::g_live_monitors.fetch_sub(1);
        state->callback = nullptr;
        state->user = nullptr;
        state->interval_ms = 0;
        throw;
      }
      return ORX_STATUS_OK;
    }
  });
}

void orx_device_release(orx_device* device) {
  delete device;
}

orx_status orx_device_get_info(const orx_device* device, orx_device_info* out_info) {
  if (device == nullptr) return fail(ORX_STATUS_INVALID_ARGUMENT, "device is null");
  if (!orx::check_record(out_info, ORX_DEVICE_INFO_SIZE)) {
    return fail(ORX_STATUS_INVALID_ARGUMENT, orx::kGenericOutputMessage);
  }
  orx::copy_out(out_info, device->record.info);
  return ORX_STATUS_OK;
}

}  // extern "C"
