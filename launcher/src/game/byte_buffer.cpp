#include "game/byte_buffer.h"

#include <sys/mman.h>

namespace launcher::game {
namespace {

// From this size on a buffer is mapped on its own, with huge pages advised.
constexpr std::size_t map_threshold = std::size_t{4} << 20;

}  // namespace

bool ByteBuffer::reallocate(std::size_t bytes) noexcept {
  char* fresh = nullptr;
  bool mapped = bytes >= map_threshold;
  if (mapped) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, bytes, MADV_HUGEPAGE);  // advice only: without huge pages the buffer works the same
    fresh = static_cast<char*>(p);
  } else {
    fresh = static_cast<char*>(::operator new(bytes, std::nothrow));
    if (fresh == nullptr) return false;
  }
  if (size_ > 0) std::memcpy(fresh, data_, size_);
  std::size_t size = size_;
  release();
  data_ = fresh;
  size_ = size;
  capacity_ = bytes;
  mapped_ = mapped;
  return true;
}

void ByteBuffer::release() noexcept {
  if (data_ == nullptr) return;
  if (mapped_) ::munmap(data_, capacity_);
  else ::operator delete(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}

}  // namespace launcher::game
