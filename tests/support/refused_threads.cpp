/*
 * Replaces pthread_create for the whole process and calls on to the next definition, found once by
 * dlsym. While refusing, each call takes one from the allowed budget. With allowed 2, two calls go
 * through, and the third and later fail with EAGAIN and are counted.
 */
#include "refused_threads.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> refusing{false};
std::atomic<int> allowed{0};
std::atomic<int> refused_calls{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refusing.load() && allowed.fetch_sub(1) <= 0) {
    refused_calls.fetch_add(1);
    return EAGAIN;
  }
  return real(thread, attributes, start, argument);
}

namespace launcher::testing {

RefusedThreads::RefusedThreads(int allowed_calls) {
  // Budget and count are set before refusing is switched on.
  allowed.store(allowed_calls);
  refused_calls.store(0);
  refusing.store(true);
}

RefusedThreads::~RefusedThreads() { refusing.store(false); }

int RefusedThreads::refused() const { return refused_calls.load(); }

}  // namespace launcher::testing
