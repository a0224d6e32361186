#pragma once

// Hand-offs that ThreadSanitizer cannot see by itself.
//
// GLib's main loop orders a closure queued from one thread before its run on
// the loop's thread, but GLib is not instrumented and its locks are futex
// calls of its own, so ThreadSanitizer takes everything the closure touches
// for a race. `release(p)` before the hand-off and `acquire(p)` where it
// arrives tell it about that order. In other builds both are empty.
//
// LAUNCHER_TSAN and LAUNCHER_ASAN are defined in ThreadSanitizer and
// AddressSanitizer builds.

#if defined(__SANITIZE_THREAD__)
#define LAUNCHER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LAUNCHER_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define LAUNCHER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LAUNCHER_ASAN 1
#endif
#endif

#ifdef LAUNCHER_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace launcher::sanitizer {

inline void release([[maybe_unused]] void* handoff) {
#ifdef LAUNCHER_TSAN
  __tsan_release(handoff);
#endif
}

inline void acquire([[maybe_unused]] void* handoff) {
#ifdef LAUNCHER_TSAN
  __tsan_acquire(handoff);
#endif
}

}  // namespace launcher::sanitizer
