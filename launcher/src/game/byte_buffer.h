#pragma once

// A growable byte buffer whose room is not filled with zeros first: patch
// bodies and their decoded content are tens of megabytes, written once.
// Large buffers are mapped with huge pages where the system allows it, so
// that first touching them costs a fraction of the page faults.

#include <cstddef>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

namespace launcher::game {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { release(); }

  // Makes room for `bytes` in all without further growth. Answers false, and
  // keeps the buffer as it is, when that much memory cannot be had.
  bool try_reserve(std::size_t bytes) noexcept {
    if (bytes <= capacity_) return true;
    return reallocate(bytes);
  }

  // Appends, growing as needed; throws std::bad_alloc when memory runs out.
  void append(const char* bytes, std::size_t count) {
    ensure_room(count);
    if (count > 0) std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }

  // Room for at least `count` more bytes behind the content; throws
  // std::bad_alloc when memory runs out.
  void ensure_room(std::size_t count) {
    if (capacity_ - size_ >= count) return;
    std::size_t wanted = size_ + count;
    std::size_t doubled = capacity_ > (static_cast<std::size_t>(-1) / 2) ? wanted : capacity_ * 2;
    if (doubled > wanted && reallocate(doubled)) return;
    if (!reallocate(wanted)) throw std::bad_alloc();
  }

  // The free room behind the content, for writers that fill it directly.
  char* tail() noexcept { return data_ + size_; }
  std::size_t room() const noexcept { return capacity_ - size_; }
  void commit(std::size_t count) noexcept { size_ += count; }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {data_, size_}; }

 private:
  bool reallocate(std::size_t bytes) noexcept;
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace launcher::game
