// ElasticPool: see elastic_pool.h.
#include "host/elastic_pool.h"

#include <cstdio>
#include <exception>

#include "base/thread_name.h"

namespace orx::host {

ElasticPool::ElasticPool(Options options) : core_(std::make_shared<Core>()) {
  core_->options = std::move(options);
}

ElasticPool::~ElasticPool() {
  shutdown();
}

bool ElasticPool::submit(std::function<void()> task) {
  auto& c = *core_;
  std::list<std::thread> to_join;
  {
    std::lock_guard<std::mutex> held(c.mutex);
    if (c.stopping) return false;
    // Reap workers that left on idle so their handles do not pile up.
    while (!c.finished.empty()) {
      auto id = c.finished.front();
      c.finished.pop_front();
      for (auto it = c.threads.begin(); it != c.threads.end(); ++it) {
        if (it->get_id() == id) {
          to_join.splice(to_join.end(), c.threads, it);
          break;
        }
      }
    }
    c.queue.push_back(std::move(task));
    // A new thread starts only when idle workers are fewer than queued tasks and the cap is not
    // reached: with idle 1 and the queue holding 2 after the push, a worker is spawned; at
    // max_threads the task simply waits.
    if (c.idle >= c.queue.size() || c.alive >= c.options.max_threads) {
      c.wake.notify_one();
    } else {
      ++c.alive;
      // alive is raised here under the lock, so the next submit already counts this worker; the
      // captured core keeps the shared state alive for it.
      c.threads.emplace_back([core = core_] { worker_loop(core); });
    }
  }
  for (auto& t : to_join) t.join();
  return true;
}

void ElasticPool::worker_loop(const std::shared_ptr<Core>& core) {
  auto& c = *core;
  base::set_current_thread_name(c.options.thread_name);
  std::unique_lock<std::mutex> held(c.mutex);
  for (;;) {
    if (c.queue.empty()) {
      // Stopping ends a worker only once the queue is empty, which is how shutdown runs the queued
      // tasks first.
      if (c.stopping) break;
      ++c.idle;
      bool woken = c.wake.wait_for(held, c.options.idle_exit, [&c] { return c.stopping || !c.queue.empty(); });
      --c.idle;
      // False means idle_exit passed with no task and no stop: the worker records its id for the
      // next submit to join, then leaves.
      if (!woken) {
        c.finished.push_back(std::this_thread::get_id());
        break;
      }
      continue;
    }
    auto task = std::move(c.queue.front());
    c.queue.pop_front();
    held.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task panicked: %s\n", base::current_thread_name().c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task panicked\n", base::current_thread_name().c_str());
    }
    task = nullptr;  // captured state is released before the worker waits again
    held.lock();
  }
  --c.alive;
}

void ElasticPool::shutdown() {
  auto& c = *core_;
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> held(c.mutex);
    c.stopping = true;
    // After stopping is set, submit returns false, so no new worker can join c.threads once this
    // list is taken.
    threads.swap(c.threads);
    c.finished.clear();
  }
  c.wake.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task that shuts its own pool down cannot join itself
    } else {
      t.join();
    }
  }
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard<std::mutex> held(core_->mutex);
  return core_->alive;
}

}  // namespace orx::host
