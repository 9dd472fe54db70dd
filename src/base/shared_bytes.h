// SharedBytes: an immutable run of bytes with shared ownership, so a frame's payload can travel from
// the thread that read it to a file or a socket without being copied on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace orx::base {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes over.
  SharedBytes(std::vector<std::uint8_t> bytes)  // NOLINT: implicit, a vector is a payload too
      : SharedBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // Shares a vector that someone else owns as well.
  SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes)  // NOLINT: implicit
      : owner_(bytes), data_(bytes ? bytes->data() : nullptr), size_(bytes ? bytes->size() : 0) {}
  // Bytes inside an object that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  // Replaces the bytes with a copy of [first, last).
  template <class It>
  void assign(It first, It last) {
    *this = SharedBytes(std::vector<std::uint8_t>(first, last));
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedBytes& a, const std::vector<std::uint8_t>& b) {
    return a.view() == std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace orx::base