// ElasticPool: see elastic_pool.hpp.
#include "host/elastic_pool.hpp"

#include <cstdio>
#include <exception>

#include "host/thread_name.hpp"

namespace orx {

ElasticPool::ElasticPool(Options options) : options_(std::move(options)) {}

ElasticPool::~ElasticPool() { shutdown(); }

bool ElasticPool::submit(std::function<void()> task) {
  std::list<std::thread> to_join;
  {
    std::lock_guard<std::mutex> held(mutex_);
    if (stopping_) return false;
    // Reap workers that left on idle so their handles do not pile up.
    while (!finished_.empty()) {
      auto id = finished_.front();
      finished_.pop_front();
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          to_join.splice(to_join.end(), threads_, it);
          break;
        }
      }
    }
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size() || alive_ >= options_.max_threads) {
      wake_.notify_one();
    } else {
      ++alive_;
      threads_.emplace_back([this] { worker_loop(); });
    }
  }
  for (auto& t : to_join) t.join();
  return true;
}

void ElasticPool::worker_loop() {
  set_current_thread_name(options_.thread_name);
  std::unique_lock<std::mutex> held(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(held, options_.idle_exit, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken) {
        finished_.push_back(std::this_thread::get_id());
        break;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    held.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] task panicked: %s\n", current_thread_name().c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] task panicked\n", current_thread_name().c_str());
    }
    task = nullptr;  // captured state is released before the worker waits again
    held.lock();
  }
  --alive_;
}

void ElasticPool::shutdown() {
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    finished_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task that shuts its own pool down cannot join itself
    } else {
      t.join();
    }
  }
}

std::size_t ElasticPool::thread_count() const {
  std::lock_guard<std::mutex> held(mutex_);
  return alive_;
}

}  // namespace orx
