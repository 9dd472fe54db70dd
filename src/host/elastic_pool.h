// A thread pool that grows when every worker is busy and shrinks after idle time, so a long task never
// makes a short one wait (up to the cap). Tasks that throw count as panicked and are reported, never rethrown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orx::host {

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
  // Shared with the workers: a task may drop the last owner of the pool itself (a worker then
  // finds itself detached by shutdown and must still find its state alive).
  struct Core {
    Options options;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    std::list<std::thread> threads;
    std::deque<std::thread::id> finished;  // workers that left on idle, joined by the next submit
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
  };
  static void worker_loop(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
};

}  // namespace orx::host