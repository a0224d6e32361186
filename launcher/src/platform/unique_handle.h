#pragma once

// The owner of a C library's object: `Free` is called on the pointer when the
// owner is dropped, and never on a null one, so that no early return leaks
// the object. Header-only.
//
//   using DigestContext = UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
//   DigestContext context(EVP_MD_CTX_new());

#include <memory>

namespace launcher {

// The deleter calling `Free` (a function taking the pointer; what it returns
// is dropped).
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    if (p != nullptr) (void)Free(p);
  }
};

template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace launcher
