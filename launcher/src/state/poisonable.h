#pragma once

// A value behind a mutex that becomes unusable when a holder leaves by an
// exception: a later attempt to take the lock ends the process with a fixed
// message, because the value may be half-changed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

namespace launcher {

template <class T>
class Poisonable {
 public:
  // `poisoned_message` must outlive the object (a string literal).
  explicit Poisonable(T value, const char* poisoned_message)
      : value_(std::move(value)), poisoned_message_(poisoned_message) {}

  class Guard {
   public:
    explicit Guard(Poisonable& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) fatal(owner_.poisoned_message_);
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    Poisonable& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  [[noreturn]] static void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
  }

  std::mutex mutex_;
  T value_;
  bool poisoned_ = false;
  const char* poisoned_message_;
};

}  // namespace launcher
