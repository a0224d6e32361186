#pragma once

// A growable byte buffer whose room is not filled with zeros first: patch
// bodies and their decoded content are tens of megabytes, written once.

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace launcher::game {

class ByteBuffer {
 public:
  ByteBuffer() = default;

  // Makes room for `bytes` in all without further growth. Answers false, and
  // keeps the buffer as it is, when that much memory cannot be had.
  bool try_reserve(std::size_t bytes) noexcept {
    if (bytes <= capacity_) return true;
    return reallocate(bytes);
  }

  // Appends, growing as needed; throws std::bad_alloc when memory runs out.
  void append(const char* bytes, std::size_t count) {
    ensure_room(count);
    std::memcpy(data_.get() + size_, bytes, count);
    size_ += count;
  }

  // Room for at least `count` more bytes behind the content.
  void ensure_room(std::size_t count) {
    if (capacity_ - size_ >= count) return;
    std::size_t wanted = size_ + count;
    std::size_t doubled = capacity_ > (static_cast<std::size_t>(-1) / 2) ? wanted : capacity_ * 2;
    if (doubled > wanted && reallocate(doubled)) return;
    if (!reallocate(wanted)) throw std::bad_alloc();
  }

  // The free room behind the content, for writers that fill it directly.
  char* tail() noexcept { return data_.get() + size_; }
  std::size_t room() const noexcept { return capacity_ - size_; }
  void commit(std::size_t count) noexcept { size_ += count; }

  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string_view view() const noexcept { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const noexcept { ::operator delete(p); }
  };

  bool reallocate(std::size_t bytes) noexcept {
    char* fresh = static_cast<char*>(::operator new(bytes, std::nothrow));
    if (fresh == nullptr) return false;
    if (size_ > 0) std::memcpy(fresh, data_.get(), size_);
    data_.reset(fresh);
    capacity_ = bytes;
    return true;
  }

  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace launcher::game
