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

#include <string>
#include <string_view>

#include "platform/unique_handle.h"

namespace launcher {

template <class T>
using GObjectPtr = UniqueHandle<T, g_object_unref>;
using GCharsPtr = UniqueHandle<gchar, g_free>;
using GVariantPtr = UniqueHandle<GVariant, g_variant_unref>;
using GBytesPtr = UniqueHandle<GBytes, g_bytes_unref>;
using GHashTablePtr = UniqueHandle<GHashTable, g_hash_table_unref>;
using GMainContextPtr = UniqueHandle<GMainContext, g_main_context_unref>;
using GSourcePtr = UniqueHandle<GSource, g_source_unref>;
using GErrorPtr = UniqueHandle<GError, g_error_free>;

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
