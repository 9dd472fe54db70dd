// The memory of the MCAP writer's open chunk: grows without zero-filling (every byte is written
// before it is read), keeps its pages from chunk to chunk, and takes them from the kernel in one
// step rather than one fault at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orx::recording {

class ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ~ChunkBuffer();
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps the memory.
  void clear() { size_ = 0; }
  // New bytes are left as they are; growing keeps at least double the room. Throws std::bad_alloc.
  void resize(std::size_t size);
  void reserve(std::size_t capacity);
  void append(const uint8_t* bytes, std::size_t size);

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace orx::recording