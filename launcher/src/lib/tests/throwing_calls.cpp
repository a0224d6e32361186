// Preloaded into the real launcher by its tests: once the file named by
// LAUNCHER_TEST_THROW_ARMED exists, the launcher's calls into libcurl (made
// by task commands) and into libsecret's service lookup (made by the
// storage check) throw std::bad_alloc, as a library or an
// exhausted allocator would. Until then both calls go to the real library.

#include <curl/curl.h>
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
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
