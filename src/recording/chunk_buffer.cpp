// The chunk memory is an anonymous mapping: growing moves its pages instead of copying them, and new
// pages are populated in one call, asking for huge pages where the system allows them. A chunk holds
// a whole frame set (megabytes), so per-page faults would otherwise cost about as much as filling it.
#include "recording/chunk_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace orx::recording {
namespace {

constexpr std::size_t kGranule = 2u << 20;

std::size_t round_up(std::size_t n) {
  return (n + kGranule - 1) / kGranule * kGranule;
}

// Both are hints: without them the pages simply fault in one by one.
void prepare(uint8_t* begin, std::size_t size) {
#ifdef MADV_HUGEPAGE
  (void)::madvise(begin, size, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(begin, size, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

ChunkBuffer::~ChunkBuffer() {
  if (data_) ::munmap(data_, capacity_);
}

void ChunkBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t bytes = round_up(capacity);
  void* p = data_ ? ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  prepare(data_ + capacity_, bytes - capacity_);
  capacity_ = bytes;
}

void ChunkBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(std::max(size, 2 * capacity_));
  size_ = size;
}

void ChunkBuffer::append(const uint8_t* bytes, std::size_t size) {
  const std::size_t at = size_;
  resize(size_ + size);
  if (size) std::memcpy(data_ + at, bytes, size);
}

}  // namespace orx::recording