// Managed state by type: one shared value per type, looked up by commands, released in reverse order
// of registration when the application ends.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>
#include <vector>

namespace orx::host {

class StateRegistry {
 public:
  // Registers the value unless one of its type is present; false (and the new value is released) if so.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> held(mutex_);
    for (const auto& entry : entries_)
      if (entry.first == std::type_index(typeid(T))) return false;
    entries_.emplace_back(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    return true;
  }

  // The managed value of type T, or null. The caller shares ownership for as long as it holds it.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> held(mutex_);
    for (const auto& entry : entries_)
      if (entry.first == std::type_index(typeid(T))) return std::static_pointer_cast<T>(entry.second);
    return nullptr;
  }

  // Releases every value, last registered first.
  void clear() {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries;
    {
      std::lock_guard<std::mutex> held(mutex_);
      entries.swap(entries_);
    }
    while (!entries.empty()) entries.pop_back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

}  // namespace orx::host