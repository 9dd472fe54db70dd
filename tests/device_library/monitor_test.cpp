// The context and its hot-plug monitor on the simulated camera: plugging and unplugging through
// ORX_SIM_DIR, refresh, failing enumerations, and callbacks that stop, replace or destroy the
// monitor from inside. Runs under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "orx.h"
#include "support/fixtures/simulated_cameras.h"
#include "support/fixtures/wait_until.h"

namespace {

using namespace std::chrono_literals;

// The serials reported by one callback call.
struct Event {
  std::vector<std::string> removed;
  std::vector<std::string> added;
};

// Collects callback events; tests wait on it with a generous deadline (a failure, not a timing check).
struct EventLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;

  // Copies the serials into owned strings and checks each removed record's header: 168 bytes,
  // version 1. The lock is dropped before notify_all, so woken waiters need not block on it again.
  void record(const orx_device_info* removed, size_t removed_count, const orx_device_info* added, size_t added_count) {
    Event event;
    for (size_t i = 0; i < removed_count; ++i) {
      EXPECT_EQ(removed[i].size, 168u);
      EXPECT_EQ(removed[i].version, 1u);
      event.removed.emplace_back(removed[i].serial);
    }
    for (size_t i = 0; i < added_count; ++i) event.added.emplace_back(added[i].serial);
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }

  // Returns false when the deadline passes with fewer than count events, which the tests turn into
  // a failure.
  bool wait_for_count(size_t count, std::chrono::milliseconds deadline = 60s) {
    std::unique_lock lock(mutex);
    // The predicate covers spurious wakeups and events recorded before the wait began.
    return changed.wait_for(lock, deadline, [&] { return events.size() >= count; });
  }

  // Returns a copy made under the lock, so assertions read a stable list while the monitor may
  // still append.
  std::vector<Event> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Adapter to the C callback signature; user must be an EventLog that outlives the monitor.
void log_callback(const orx_device_info* removed, size_t removed_count, const orx_device_info* added,
                  size_t added_count, void* user) {
  static_cast<EventLog*>(user)->record(removed, removed_count, added, added_count);
}

using orx::test::wait_until;

// Each test gets its own simulated cameras, context and log. The context starts null, so a test
// that never creates one still tears down, since destroy accepts null.
class Monitor : public ::testing::Test {
 protected:
  orx::test::SimCameras sim;
  orx_context* context = nullptr;
  EventLog log;
  // Written from the monitor thread and read from the test thread, hence atomic.
  std::atomic<uint64_t> cycles{0};

  void create() { ASSERT_EQ(orx_context_create(&context), ORX_STATUS_OK) << orx_get_last_error(); }
  // Counts the monitor's cycles; set before the monitor starts, as the monitor reads it under its lock.
  void count_cycles() {
    context->state->before_cycle = [this] { cycles.fetch_add(1); };
  }
  // True once a whole cycle has run after the call: the one after it has begun, and cycles run one
  // after another. What that cycle saw it has reported by then, or never will.
  bool wait_for_a_whole_cycle() {
    // Example: if seen is 5, cycle 6 may be mid-run, so the wait holds until cycle 7 has begun,
    // which means cycle 6 has finished.
    const uint64_t seen = cycles.load();
    return wait_until([&] { return cycles.load() >= seen + 2; });
  }
  void TearDown() override {
    // Destroying the context must stop its monitor; every test ends by checking that no monitor
    // thread is left running.
    orx_context_destroy(context);
    EXPECT_TRUE(wait_until([] { return orx::live_monitor_threads() == 0; }));
  }
};

TEST_F(Monitor, ContextEntryPointsCheckTheirArguments) {
  sim.plug("ORX00000000000000A1");
  EXPECT_EQ(orx_context_create(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "out_context is null");
  create();
  // The camera plugged before create is in the first enumeration.
  ASSERT_EQ(orx_context_get_device_count(context), 1u);
  EXPECT_EQ(orx_context_get_device_count(nullptr), 0u);

  orx_device_info info{};
  info.size = sizeof info;
  info.version = 1;
  // A null context is reported as an index not found, not as an invalid argument.
  EXPECT_EQ(orx_context_get_device_info(nullptr, 0, &info), ORX_STATUS_NOT_FOUND);
  EXPECT_EQ(orx_context_get_device_info(context, 1, &info), ORX_STATUS_NOT_FOUND);
  EXPECT_STREQ(orx_get_last_error(), "device index is outside the current enumeration");

  // A non-null value, so the test can see that the failed open resets the out parameter to null.
  orx_device* device = reinterpret_cast<orx_device*>(0x1);
  // Unlike the info read, an open at an out-of-range index is an invalid argument.
  EXPECT_EQ(orx_context_open_device(context, 1, &device), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "context, output device, or device index is invalid");
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(orx_context_open_device(context, 0, nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "output device is null");

  // Serial lookup is exact: a different case or a mere prefix is not found, while an empty or null
  // serial is an invalid argument.
  const struct {
    const char* serial;
    orx_status status;
    const char* message;
  } cases[] = {
      {"ORX00000000000000A1", ORX_STATUS_OK, nullptr},
      {"orx00000000000000a1", ORX_STATUS_NOT_FOUND, "device serial is not present in the current enumeration"},
      {"ORX00000000000000A", ORX_STATUS_NOT_FOUND, "device serial is not present in the current enumeration"},
      {"", ORX_STATUS_INVALID_ARGUMENT, "context, serial, or output device is invalid"},
      {nullptr, ORX_STATUS_INVALID_ARGUMENT, "context, serial, or output device is invalid"},
  };
  for (const auto& c : cases) {
    // Reset so that a handle from the previous case cannot pass for this one's.
    device = nullptr;
    EXPECT_EQ(orx_context_open_device_by_serial(context, c.serial, &device), c.status);
    if (c.message != nullptr) {
      EXPECT_STREQ(orx_get_last_error(), c.message);
    }
    EXPECT_EQ(device != nullptr, c.status == ORX_STATUS_OK);
    // Releases the opened handle; after a failure the handle is null, which release accepts.
    orx_device_release(device);
  }
  EXPECT_EQ(orx_context_refresh(nullptr), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "context is null");
  EXPECT_EQ(orx_device_get_info(nullptr, &info), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "device is null");
  orx_context_destroy(nullptr);
  orx_device_release(nullptr);
}

TEST_F(Monitor, DeviceHandleOutlivesItsContext) {
  sim.plug("ORX00000000000000A1");
  create();
  orx_device* device = nullptr;
  ASSERT_EQ(orx_context_open_device(context, 0, &device), ORX_STATUS_OK);
  orx_context_destroy(context);
  context = nullptr;
  orx_device_info info{};
  info.size = sizeof info;
  info.version = 1;
  // Info stays readable after the context is gone.
  EXPECT_EQ(orx_device_get_info(device, &info), ORX_STATUS_OK);
  EXPECT_STREQ(info.serial, "ORX00000000000000A1");
  // A camera plugged with only a serial exposes 3 profiles.
  EXPECT_EQ(orx_device_get_profile_count(device), 3u);
  orx_device_release(device);
}

TEST_F(Monitor, RefreshReplacesTheListAndKeepsItOnFailure) {
  create();
  EXPECT_EQ(orx_context_get_device_count(context), 0u);
  sim.plug("ORX00000000000000A1");
  sim.plug("ORX00000000000000B2");
  ASSERT_EQ(orx_context_refresh(context), ORX_STATUS_OK);
  EXPECT_EQ(orx_context_get_device_count(context), 2u);
  sim.unplug("ORX00000000000000A1");
  // The marker file makes enumeration fail; the failed refresh keeps the old list of 2 instead of
  // the 1 camera now present.
  sim.write(".enumeration-fails", "");
  EXPECT_EQ(orx_context_refresh(context), ORX_STATUS_IO_ERROR);
  EXPECT_STREQ(orx_get_last_error(), "Media Foundation device enumeration failed");
  EXPECT_EQ(orx_context_get_device_count(context), 2u);
  sim.remove(".enumeration-fails");
  // With the marker gone, the refresh picks up the unplug.
  ASSERT_EQ(orx_context_refresh(context), ORX_STATUS_OK);
  EXPECT_EQ(orx_context_get_device_count(context), 1u);
}

TEST_F(Monitor, CreateFailsWhenTheEnumerationFails) {
  sim.write(".enumeration-fails", "");
  // A non-null value; a failed create must set it to null, which also lets TearDown destroy null.
  context = reinterpret_cast<orx_context*>(0x1);
  EXPECT_EQ(orx_context_create(&context), ORX_STATUS_IO_ERROR);
  EXPECT_EQ(context, nullptr);
}

TEST_F(Monitor, IntervalBelow20IsRefused) {
  create();
  const struct {
    uint32_t interval;
    bool with_callback;
    orx_status status;
  } cases[] = {
      {19, true, ORX_STATUS_INVALID_ARGUMENT},
      {0, true, ORX_STATUS_INVALID_ARGUMENT},
      {20, true, ORX_STATUS_OK},
      {0, false, ORX_STATUS_OK},
      {19, false, ORX_STATUS_OK},
  };
  // The interval is checked only when a callback is given: a null callback stops monitoring and
  // accepts any interval, 0 and 19 included.
  for (const auto& c : cases) {
    EXPECT_EQ(
        orx_context_set_device_changed_callback(context, c.interval, c.with_callback ? log_callback : nullptr, &log),
        c.status)
        << c.interval;
    if (c.status != ORX_STATUS_OK) {
      EXPECT_STREQ(orx_get_last_error(), "device monitor interval must be at least 20 ms");
    }
  }
  EXPECT_EQ(orx_context_set_device_changed_callback(nullptr, 250, log_callback, &log), ORX_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(orx_get_last_error(), "context is null");
}

TEST_F(Monitor, RefusedIntervalLeavesTheRunningMonitorAlone) {
  create();
  // 20 ms is the smallest interval accepted.
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);
  // The refused call must not stop or change the monitor started above, which still reports the
  // plug.
  EXPECT_EQ(orx_context_set_device_changed_callback(context, 19, log_callback, &log), ORX_STATUS_INVALID_ARGUMENT);
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(1));
}

TEST_F(Monitor, PlugAndUnplugAreReported) {
  // A1 is present at create, so the first event covers only B2.
  sim.plug("ORX00000000000000A1");
  create();
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);

  sim.plug("ORX00000000000000B2");
  ASSERT_TRUE(log.wait_for_count(1));
  sim.unplug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(2));
  // A camera whose interfaces change is reported removed, then added.
  sim.plug("ORX00000000000000B2",
           "[[interface]]\nrole = \"depth\"\nnumber = 1\n[[interface]]\nrole = \"infrared\"\n"
           "number = 3\n[[interface]]\nrole = \"infrared\"\nnumber = 5\n");
  ASSERT_TRUE(log.wait_for_count(3));

  const std::vector<Event> events = log.snapshot();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].removed, std::vector<std::string>{});
  EXPECT_EQ(events[0].added, std::vector<std::string>{"ORX00000000000000B2"});
  EXPECT_EQ(events[1].removed, std::vector<std::string>{"ORX00000000000000A1"});
  EXPECT_EQ(events[1].added, std::vector<std::string>{});
  EXPECT_EQ(events[2].removed, std::vector<std::string>{"ORX00000000000000B2"});
  EXPECT_EQ(events[2].added, std::vector<std::string>{"ORX00000000000000B2"});
  // A1 is gone and B2 counts once, replaced rather than duplicated.
  EXPECT_EQ(orx_context_get_device_count(context), 1u);
}

TEST_F(Monitor, ChangesAlreadySeenByRefreshAreNotReported) {
  create();
  count_cycles();
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 1000, log_callback, &log), ORX_STATUS_OK);
  sim.plug("ORX00000000000000A1");
  // The refresh replaces the list the monitor compares against, so to the monitor the plug is no
  // change.
  ASSERT_EQ(orx_context_refresh(context), ORX_STATUS_OK);
  ASSERT_TRUE(wait_for_a_whole_cycle());
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(Monitor, FailedEnumerationsAreNotReported) {
  sim.plug("ORX00000000000000A1");
  create();
  count_cycles();
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);
  // A failing enumeration, then one that throws something of no known kind: neither reports the
  // camera as removed, and neither ends the process.
  for (const char* marker : {".enumeration-fails", ".enumeration-crashes"}) {
    // Each pass unplugs while enumeration fails and waits a whole cycle. It then restores the
    // camera before removing the marker, so the next good enumeration sees no change.
    sim.write(marker, "");
    sim.unplug("ORX00000000000000A1");
    ASSERT_TRUE(wait_for_a_whole_cycle()) << marker;
    EXPECT_TRUE(log.snapshot().empty()) << marker;
    sim.plug("ORX00000000000000A1");
    sim.remove(marker);
  }
  // The failed enumerations did not replace the context's list either.
  EXPECT_EQ(orx_context_get_device_count(context), 1u);
  // With enumeration working again, a real unplug is reported, so the monitor is still running and
  // its baseline still holds A1.
  sim.unplug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(log.snapshot()[0].removed, std::vector<std::string>{"ORX00000000000000A1"});
}

// Callbacks that act on their own context from inside the call.
struct ReentrantProbe {
  orx_context* context = nullptr;
  EventLog log;
  std::atomic<int> calls{0};
  // Starts at an error value that the inner call must overwrite.
  std::atomic<orx_status> inner_status{ORX_STATUS_INTERNAL_ERROR};
};

void stop_from_inside(const orx_device_info*, size_t, const orx_device_info*, size_t, void* user) {
  auto* probe = static_cast<ReentrantProbe*>(user);
  // A null callback with interval 0 is the stop request, made here from the monitor's own thread.
  probe->inner_status = orx_context_set_device_changed_callback(probe->context, 0, nullptr, nullptr);
  ++probe->calls;
}

void destroy_from_inside(const orx_device_info* removed, size_t removed_count, const orx_device_info* added,
                         size_t added_count, void* user) {
  auto* probe = static_cast<ReentrantProbe*>(user);
  ++probe->calls;
  // The context is gone after this, so the log lives in the probe, which the test keeps alive.
  orx_context_destroy(probe->context);
  probe->log.record(removed, removed_count, added, added_count);
}

void replace_from_inside(const orx_device_info*, size_t, const orx_device_info*, size_t, void* user) {
  auto* probe = static_cast<ReentrantProbe*>(user);
  // Installs a new monitor that writes to probe->log while the current call is still running.
  probe->inner_status = orx_context_set_device_changed_callback(probe->context, 20, log_callback, &probe->log);
  ++probe->calls;
}

TEST_F(Monitor, NullCallbackFromInsideStopsTheMonitor) {
  create();
  ReentrantProbe probe;
  probe.context = context;
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, stop_from_inside, &probe), ORX_STATUS_OK);
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(wait_until([&] { return probe.calls.load() == 1; }));
  // The stop ends the monitor thread itself, not just further calls.
  ASSERT_TRUE(wait_until([] { return orx::live_monitor_threads() == 0; }));
  EXPECT_EQ(probe.inner_status.load(), ORX_STATUS_OK);
  // The camera is unplugged while no monitor runs, so nothing reports it.
  sim.unplug("ORX00000000000000A1");
  // The context is still usable, and a new monitor can be started.
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);
  sim.plug("ORX00000000000000B2");
  ASSERT_TRUE(log.wait_for_count(1));
  // The new monitor has reported, so the unplug was seen: the stopped callback was not called for it.
  EXPECT_EQ(probe.calls.load(), 1);
}

TEST_F(Monitor, DestroyFromInsideTheCallbackIsSafe) {
  create();
  ReentrantProbe probe;
  probe.context = context;
  context = nullptr;  // the callback owns it now
  ASSERT_EQ(orx_context_set_device_changed_callback(probe.context, 20, destroy_from_inside, &probe), ORX_STATUS_OK);
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(probe.log.wait_for_count(1));
  // The destroy also ended the thread that was running the callback.
  ASSERT_TRUE(wait_until([] { return orx::live_monitor_threads() == 0; }));
  EXPECT_EQ(probe.calls.load(), 1);
}

TEST_F(Monitor, ReplacingTheCallbackFromInsideHandsOverToTheNewOne) {
  create();
  ReentrantProbe probe;
  probe.context = context;
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, replace_from_inside, &probe), ORX_STATUS_OK);
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(wait_until([&] { return probe.calls.load() == 1; }));
  EXPECT_EQ(probe.inner_status.load(), ORX_STATUS_OK);
  sim.plug("ORX00000000000000B2");
  // The B2 plug reaches the new callback's log, and the old callback's count stays 1.
  ASSERT_TRUE(probe.log.wait_for_count(1));
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_EQ(probe.log.snapshot()[0].added, std::vector<std::string>{"ORX00000000000000B2"});
  // One live thread: the replacement did not leave the old monitor running beside the new one.
  EXPECT_TRUE(wait_until([] { return orx::live_monitor_threads() == 1; }));
  orx_context_destroy(context);  // before the probe that the new callback writes to goes away
  context = nullptr;
}

void throwing_callback(const orx_device_info* removed, size_t removed_count, const orx_device_info* added,
                       size_t added_count, void* user) {
  static_cast<EventLog*>(user)->record(removed, removed_count, added, added_count);
  // Thrown after recording, so the log shows that the call happened.
  throw std::runtime_error("callback failed");
}

TEST_F(Monitor, ThrowingCallbackDoesNotEndTheMonitor) {
  create();
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, throwing_callback, &log), ORX_STATUS_OK);
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(1));
  sim.plug("ORX00000000000000B2");
  // A second event after the throw shows the monitor survived it.
  ASSERT_TRUE(log.wait_for_count(2));
}

TEST_F(Monitor, ConcurrentCallersKeepOneMonitor) {
  sim.plug("ORX00000000000000A1");
  create();
  std::vector<std::thread> callers;
  // Four threads run 20 rounds each. A round stops the monitor when (i + t) % 3 == 0 and starts
  // one otherwise, so thread 0 stops at i = 0, 3, 6 and thread 1 at i = 2, 5, 8, and stops and
  // starts interleave across threads. Statuses are ignored.
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 3 == 0) {
          orx_context_set_device_changed_callback(context, 0, nullptr, nullptr);
        } else {
          orx_context_set_device_changed_callback(context, 20, log_callback, &log);
        }
        orx_context_refresh(context);
        orx_context_get_device_count(context);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // However the calls interleaved, at most one monitor thread survives.
  EXPECT_LE(orx::live_monitor_threads(), 1u);
}

// A stop with a null callback whose clean-up runs after another caller started a new monitor must
// leave that monitor alone: it keeps its callback and interval and still reports a plug.
TEST_F(Monitor, NullStopRacingAStartLeavesTheNewMonitorWorking) {
  create();
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);
  // Lets the hook act only once.
  std::atomic<bool> raced{false};
  orx_status started = ORX_STATUS_INTERNAL_ERROR;
  // The hook runs in the stop's clean-up, after its join. Starting a monitor from another thread
  // and joining that thread makes the start complete inside the clean-up.
  context->state->after_stop_join = [&] {
    if (raced.exchange(true)) return;  // only the null stop's own clean-up is delayed
    std::thread starter([&] { started = orx_context_set_device_changed_callback(context, 20, log_callback, &log); });
    starter.join();
  };
  EXPECT_EQ(orx_context_set_device_changed_callback(context, 0, nullptr, nullptr), ORX_STATUS_OK);
  // Cleared while its captured locals are still alive, so later stops, such as TearDown's destroy,
  // never call it.
  context->state->after_stop_join = nullptr;
  ASSERT_EQ(started, ORX_STATUS_OK);
  {
    // These state fields are shared with the monitor thread and read under its mutex.
    std::lock_guard lock(context->state->mutex);
    EXPECT_EQ(context->state->callback, &log_callback);
    EXPECT_EQ(context->state->interval_ms, 20u);
  }
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(1));
  EXPECT_EQ(log.snapshot()[0].added, std::vector<std::string>{"ORX00000000000000A1"});
}

// A cycle that throws is counted and the monitor keeps watching instead of ending unseen.
TEST_F(Monitor, FailedCycleIsCountedAndTheMonitorGoesOn) {
  create();
  // This local counter, not the fixture's, counts the cycles here.
  std::atomic<int> cycles{0};
  context->state->before_cycle = [&] {
    // Only the first cycle throws.
    if (cycles.fetch_add(1) == 0) throw std::bad_alloc();
  };
  ASSERT_EQ(orx_context_set_device_changed_callback(context, 20, log_callback, &log), ORX_STATUS_OK);
  // Two cycles means the monitor ran again after the throw.
  ASSERT_TRUE(wait_until([&] { return cycles.load() >= 2; }));
  sim.plug("ORX00000000000000A1");
  ASSERT_TRUE(log.wait_for_count(1));
  // Still one thread: the failure did not end it.
  EXPECT_EQ(orx::live_monitor_threads(), 1u);
  // Held to the end of the test, across the reset below.
  std::lock_guard lock(context->state->mutex);
  EXPECT_EQ(context->state->failed_cycles, 1u);
  context->state->before_cycle = nullptr;  // the monitor reads it under this lock
}

}  // namespace
