// A value behind a mutex that remembers when a holder failed inside: later lockers see it poisoned
// and leave the data alone, which the live operations answer with their STATE_FAILED codes.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orx::live {

template <class T>
class Guarded {
public:
    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    class Lock {
    public:
        Lock(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        ~Lock() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        T* operator->() const { return &owner_->value_; }
        T& operator*() const { return owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    // The locked value, or nothing when an earlier holder failed inside.
    std::optional<Lock> lock() {
        std::optional<Lock> held(std::in_place, *this);
        if (poisoned_) return std::nullopt;
        return held;
    }

    // For tests: behave as if a holder had failed.
    void poison() {
        std::lock_guard<std::mutex> hold(mutex_);
        poisoned_ = true;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;  // written and read under mutex_
    T value_{};
};

}  // namespace orx::live
