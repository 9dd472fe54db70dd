// A thread pool that grows when every worker is busy and shrinks after idle time, so a long task never
// makes a short one wait (up to the cap). Tasks that throw count as panicked and are reported, never rethrown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace orx {

class ElasticPool {
public:
  struct Options {
    std::string thread_name = "orx-pool";
    std::size_t max_threads = 64;
    std::chrono::milliseconds idle_exit{5000};
  };
  explicit ElasticPool(Options options);
  ~ElasticPool();  // drains queued tasks, then joins every worker
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues a task; false once shutdown has begun (the task is dropped unrun).
  bool submit(std::function<void()> task);
  // Runs what is queued, refuses new tasks and joins the workers. Idempotent.
  void shutdown();

  std::size_t thread_count() const;

private:
  void worker_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::deque<std::thread::id> finished_;  // workers that left on idle, joined by the next submit
  std::size_t idle_ = 0;
  std::size_t alive_ = 0;
  bool stopping_ = false;
};

}  // namespace orx
