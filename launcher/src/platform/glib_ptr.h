#pragma once

// Owners of GLib objects: each frees or unreferences its object when dropped,
// so that no early return leaks one. Header-only; the including target brings
// GLib (and GObject for GObjectPtr).
//
//   GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
//   GCharsPtr text(g_strdup_printf(...));
//   GErrorSlot error;
//   if (!g_spawn_sync(..., error.out())) return make_error(error.message_or("cannot run"));

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>

namespace launcher {

// A deleter calling `Free` on a non-null pointer.
template <class T, void (*Free)(T*)>
struct GDeleter {
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharsPtr = std::unique_ptr<gchar, GFree>;
using GVariantPtr = std::unique_ptr<GVariant, GDeleter<GVariant, g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GDeleter<GBytes, g_bytes_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, GDeleter<GHashTable, g_hash_table_unref>>;
using GMainContextPtr = std::unique_ptr<GMainContext, GDeleter<GMainContext, g_main_context_unref>>;
using GSourcePtr = std::unique_ptr<GSource, GDeleter<GSource, g_source_unref>>;
using GErrorPtr = std::unique_ptr<GError, GDeleter<GError, g_error_free>>;

// The GError a call reports through its last argument, freed when dropped.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { reset(); }

  // The argument to hand to the call; an error held from an earlier call is
  // freed first.
  GError** out() {
    reset();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  [[nodiscard]] const GError* get() const { return error_; }

  // The error's message, or `fallback` when the call reported none.
  [[nodiscard]] std::string message_or(std::string_view fallback) const {
    return error_ != nullptr && error_->message != nullptr ? std::string(error_->message) : std::string(fallback);
  }

 private:
  void reset() {
    if (error_ != nullptr) g_error_free(error_);
    error_ = nullptr;
  }
  GError* error_ = nullptr;
};

}  // namespace launcher
