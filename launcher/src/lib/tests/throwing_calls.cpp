// Preloaded into the real launcher by its tests. Once the file named by
// LAUNCHER_TEST_THROW_ARMED exists, the launcher's calls into libcurl (made
// by task commands) and into libsecret's service lookup (made by the
// storage check) throw std::bad_alloc, as a library or an
// exhausted allocator would. Until then both calls go to the real library.
//
// Likewise, once the file named by LAUNCHER_TEST_REFUSE_THREADS exists, the
// threads the launcher makes itself (std::thread and std::jthread, started
// from libstdc++) are refused with EAGAIN, as under a pids or TasksMax limit,
// after as many more as the decimal number in the file lets through (none for
// an empty file). The threads of WebKit, GLib and the other libraries are
// still made, so the window and the page go on.

#include <curl/curl.h>
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

bool armed() {
  const char* flag = std::getenv("LAUNCHER_TEST_THROW_ARMED");
  return flag != nullptr && ::access(flag, F_OK) == 0;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" CURLcode curl_easy_perform(CURL* handle) {
  if (armed()) throw std::bad_alloc();
  static auto real = next<CURLcode (*)(CURL*)>("curl_easy_perform");
  return real(handle);
}

extern "C" void secret_service_get(SecretServiceFlags flags, GCancellable* cancellable, GAsyncReadyCallback callback,
                                   gpointer data) {
  if (armed()) throw std::bad_alloc();
  static auto real =
      next<void (*)(SecretServiceFlags, GCancellable*, GAsyncReadyCallback, gpointer)>("secret_service_get");
  real(flags, cancellable, callback, data);
}

namespace {

// The launcher's own threads started since the refusal was armed; counted
// afresh for each new file (a file put in place by a rename is new).
std::atomic<int> started_since_armed{0};
std::atomic<ino_t> armed_file{0};

bool refuse_thread(void* caller) {
  const char* flag = std::getenv("LAUNCHER_TEST_REFUSE_THREADS");
  if (flag == nullptr) return false;
  FILE* file = std::fopen(flag, "r");
  if (file == nullptr) return false;
  struct stat st {};
  if (::fstat(::fileno(file), &st) == 0 && armed_file.exchange(st.st_ino) != st.st_ino) started_since_armed = 0;
  int allowed = 0;
  if (std::fscanf(file, "%d", &allowed) != 1) allowed = 0;
  std::fclose(file);
  Dl_info info{};
  if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr || std::strstr(info.dli_fname, "libstdc++") == nullptr)
    return false;
  return started_since_armed.fetch_add(1) >= allowed;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
  if (refuse_thread(__builtin_return_address(0))) return EAGAIN;
  static auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return real(thread, attributes, start, argument);
}
