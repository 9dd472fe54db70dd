// Guarded<T>: a value behind a mutex that poisons itself when an exception leaves a critical section,
// so later holders can answer their STATE_FAILED code instead of working on half-updated data.
// Both ways in wait for the mutex; they differ only in how a poisoned lock is answered.
#pragma once

#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace orx::base {

// Thrown by Guarded::lock when an earlier holder failed inside.
class PoisonedLock : public std::runtime_error {
 public:
  PoisonedLock() : std::runtime_error("poisoned lock: another task failed inside") {}
};

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Exclusive access; the guard poisons the lock when it is destroyed during stack unwinding.
  class Guard {
   public:
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; nullopt when it is poisoned (the data is left alone).
  std::optional<Guard> lock_unless_poisoned() {
    Guard guard(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Waits for the lock, or throws PoisonedLock.
  Guard lock() {
    auto guard = lock_unless_poisoned();
    if (!guard) throw PoisonedLock();
    return std::move(*guard);
  }

  // The old name of lock_unless_poisoned, kept while branches written against it merge in.
  [[deprecated("it waits for the lock: call lock_unless_poisoned")]] std::optional<Guard> try_lock() {
    return lock_unless_poisoned();
  }

  bool poisoned() const {
    std::lock_guard<std::mutex> held(mutex_);
    return poisoned_;
  }

  // Marks the lock poisoned without an exception (a holder that detected its own failure).
  void poison() {
    std::lock_guard<std::mutex> held(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// A lock with no data that still poisons (the live-session lifecycle lock and the like).
using GuardedMutex = Guarded<std::monostate>;

}  // namespace orx::base