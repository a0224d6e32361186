#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/glib_ptr.h"

namespace launcher::secret_store {

namespace {

constexpr const char* kApplication = "launcher";

void unref_value(SecretValue* value) { secret_value_unref(value); }
void item_list_free(GList* items) { g_list_free_full(items, g_object_unref); }

using ServicePtr = GObjectPtr<SecretService>;
using ValuePtr = UniqueHandle<SecretValue, unref_value>;
using ItemList = UniqueHandle<GList, item_list_free>;

// Matches on the attributes alone, whatever schema name another client used.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

Error platform_failure(std::string_view cause) {
  return make_error("Platform secure storage failure: " + std::string(cause));
}
Error no_access(std::string_view cause) {
  return make_error("Couldn't access platform secure storage: " + std::string(cause));
}

// A refused access (locked, dismissed prompt, no collection to write to) is
// told apart from a store that cannot be reached or misbehaves.
Error from_gerror(const GError* error) {
  const std::string cause = error->message != nullptr ? error->message : "unknown error";
  if (error->domain == SECRET_ERROR &&
      (error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT))
    return no_access(cause);
  // gnome-keyring answers a missing default collection with UnknownMethod
  // ("Object does not exist at path ...").
  if (error->domain == G_DBUS_ERROR &&
      (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_UNKNOWN_METHOD ||
       error->code == G_DBUS_ERROR_ACCESS_DENIED))
    return no_access(cause);
  return platform_failure(cause);
}

// The bound on one operation of an entry, prompts included.
std::chrono::milliseconds operation_bound() {
  static const std::chrono::milliseconds bound = [] {
    std::chrono::milliseconds full = std::chrono::seconds(kPromptSeconds);
    const char* text = std::getenv("LAUNCHER_TEST_SECRET_PROMPT_SECONDS");
    if (text == nullptr || *text == '\0') return full;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds > 0) || seconds * 1000 >= static_cast<double>(full.count())) return full;
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }();
  return bound;
}

std::string bound_text() {
  const auto ms = operation_bound().count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The calls of one operation, each an asynchronous libsecret call waited for
// on a main context of this thread's own, all within one deadline. A call
// still running at the deadline is left behind, not cancelled: cancelling
// would have libsecret dismiss the keyring's open prompt, and gnome-keyring
// (42) aborts on a prompt dismissed while its prompter shows it. The prompt
// stays up for the player; the operation fails as if it had been dismissed,
// and a collection the player unlocks later serves the next operation.
class Calls {
 public:
  using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

  Calls() : context_(g_main_context_new()), deadline_(std::chrono::steady_clock::now() + operation_bound()) {
    g_main_context_push_thread_default(context_.get());
  }
  ~Calls() {
    // What the finished calls let go of is released here. A call left
    // behind keeps the context alive and is never dispatched.
    while (!timed_out_ && g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  // Starts one call and answers its result; none when the deadline came
  // first (then every later call of the operation answers none at once).
  GObjectPtr<GAsyncResult> wait(const Start& start) {
    if (timed_out_) return nullptr;
    struct Slot {
      GObjectPtr<GAsyncResult> result;
    };
    using SlotRef = std::shared_ptr<Slot>;
    auto slot = std::make_shared<Slot>();
    start(nullptr,
          [](GObject*, GAsyncResult* result, gpointer box) {
            SlotRef* ref = static_cast<SlotRef*>(box);
            (*ref)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
            delete ref;
          },
          new SlotRef(slot));
    while (!slot->result) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        timed_out_ = true;
        break;
      }
      // Wakes the wait at the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now).count();
      GSourcePtr timer(g_timeout_source_new(static_cast<guint>(std::max<long long>(ms, 1))));
      g_source_set_callback(timer.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(timer.get(), context_.get());
      g_main_context_iteration(context_.get(), TRUE);
      g_source_destroy(timer.get());
    }
    return std::move(slot->result);
  }

  // Whether the deadline has passed.
  bool timed_out() const { return timed_out_; }

  // The failure of a call that ended with `error` (none: given up).
  Error failure(const GError* error) const {
    if (timed_out_) return platform_failure("the Secret Service did not answer within " + bound_text());
    return error != nullptr ? from_gerror(error) : platform_failure("unknown error");
  }

 private:
  GMainContextPtr context_;
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
};

Result<ServicePtr> connect(Calls& calls) {
  auto done = calls.wait([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
  });
  GErrorSlot error;
  SecretService* service = done ? secret_service_get_finish(done.get(), error.out()) : nullptr;
  if (service == nullptr) return calls.failure(error.get());
  return ServicePtr(service);
}

GHashTablePtr lookup_attributes(const std::string& service, const std::string& account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table, g_strdup("username"), g_strdup(account.c_str()));
  g_hash_table_insert(table, g_strdup("target"), g_strdup("default"));
  return GHashTablePtr(table);
}

// Unlocks `objects` (items or collections), which may prompt the user. A
// prompt that was dismissed, could not be shown, or was not answered within
// the bound leaves them locked: "the collection is locked".
Result<void> unlock(Calls& calls, SecretService* service, GList* objects) {
  const guint wanted = g_list_length(objects);
  auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_unlock(service, objects, c, cb, d);
  });
  GList* unlocked = nullptr;
  GErrorSlot error;
  if (done) secret_service_unlock_finish(service, done.get(), &unlocked, error.out());
  const guint got = g_list_length(unlocked);
  item_list_free(unlocked);
  if (calls.timed_out()) return no_access("the collection is locked");
  if (!done) return calls.failure(nullptr);
  if (error) return from_gerror(error.get());
  if (got < wanted) return no_access("the collection is locked");
  return success();
}

// Every item with the entry's three attributes, unlocked: an item that stays
// locked (the unlock prompt was dismissed or cannot be shown) is a failure.
Result<ItemList> find_items(Calls& calls, SecretService* service, const std::string& name,
                            const std::string& account) {
  GHashTablePtr attributes = lookup_attributes(name, account);
  auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_search(service, schema(), attributes.get(), SECRET_SEARCH_ALL, c, cb, d);
  });
  GErrorSlot error;
  GList* found = done ? secret_service_search_finish(service, done.get(), error.out()) : nullptr;
  ItemList items(found);
  if (!done || error) return calls.failure(error.get());

  GList* locked = nullptr;
  for (GList* l = items.get(); l != nullptr; l = l->next)
    if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_append(locked, l->data);
  if (locked != nullptr) {
    auto unlocked = unlock(calls, service, locked);
    g_list_free(locked);
    if (!unlocked) return std::move(unlocked).error();
  }
  return items;
}

// The default collection unlocked before an item is created in it, so that
// its prompt is bounded like every other; without a default collection the
// store itself says what is missing.
Result<void> unlock_default_collection(Calls& calls, SecretService* service) {
  auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
  });
  GErrorSlot error;
  GObjectPtr<SecretCollection> collection(done ? secret_collection_for_alias_finish(done.get(), error.out()) : nullptr);
  if (calls.timed_out()) return calls.failure(nullptr);
  if (!collection || !secret_collection_get_locked(collection.get())) return success();
  GList* objects = g_list_append(nullptr, collection.get());
  auto unlocked = unlock(calls, service, objects);
  g_list_free(objects);
  return unlocked;
}

// Waits for a libsecret call that answers only success or an error.
Result<void> finished(Calls& calls, const GObjectPtr<GAsyncResult>& done,
                      gboolean (*finish)(gpointer, GAsyncResult*, GError**), gpointer source) {
  GErrorSlot error;
  if (done && finish(source, done.get(), error.out()) && !calls.timed_out()) return success();
  return calls.failure(error.get());
}

Result<std::string> text_of(SecretValue* value) {
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (bytes == nullptr) length = 0;
  if (length > 0 && !g_utf8_validate_len(bytes, length, nullptr))
    return make_error("Data is not UTF-8 encoded");
  return std::string(bytes == nullptr ? "" : bytes, length);
}

}  // namespace

Result<Entry> Entry::open(std::string service, std::string account) {
  if (service.empty()) return platform_failure("the service name is empty");
  if (account.empty()) return platform_failure("the account name is empty");
  return Entry(std::move(service), std::move(account));
}

Result<std::optional<std::string>> Entry::get() const {
  Calls calls;
  auto service = connect(calls);
  if (!service) return std::move(service).error();
  auto items = find_items(calls, service->get(), service_, account_);
  if (!items) return std::move(items).error();
  if (items->get() == nullptr) return std::optional<std::string>();

  auto* item = SECRET_ITEM(items->get()->data);
  auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_item_load_secret(item, c, cb, d);
  });
  GErrorSlot error;
  if (!done || !secret_item_load_secret_finish(item, done.get(), error.out()) || calls.timed_out()) {
    return error || calls.timed_out() || !done ? calls.failure(error.get())
                                               : platform_failure("the secret could not be loaded");
  }
  ValuePtr value(secret_item_get_secret(item));
  if (!value) return no_access("the item is locked");
  auto text = text_of(value.get());
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(text).value());
}

Result<void> Entry::set(std::string_view secret) const {
  Calls calls;
  auto service = connect(calls);
  if (!service) return std::move(service).error();
  auto items = find_items(calls, service->get(), service_, account_);
  if (!items) return std::move(items).error();

  const std::string text(secret);
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  if (items->get() != nullptr) {
    auto* item = SECRET_ITEM(items->get()->data);
    auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
      secret_item_set_secret(item, value.get(), c, cb, d);
    });
    return finished(calls, done, [](gpointer item, GAsyncResult* r, GError** e) {
      return secret_item_set_secret_finish(SECRET_ITEM(item), r, e);
    }, item);
  }
  if (auto unlocked = unlock_default_collection(calls, service->get()); !unlocked) return unlocked;
  GHashTablePtr attributes = lookup_attributes(service_, account_);
  g_hash_table_insert(attributes.get(), g_strdup("application"), g_strdup(kApplication));
  const std::string label = "Password for '" + account_ + "' on '" + service_ + "'";
  auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
    secret_service_store(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                         value.get(), c, cb, d);
  });
  return finished(calls, done, [](gpointer service, GAsyncResult* r, GError** e) {
    return secret_service_store_finish(SECRET_SERVICE(service), r, e);
  }, service->get());
}

Result<bool> Entry::remove() const {
  Calls calls;
  auto service = connect(calls);
  if (!service) return std::move(service).error();
  auto items = find_items(calls, service->get(), service_, account_);
  if (!items) return std::move(items).error();
  if (items->get() == nullptr) return false;
  for (GList* l = items->get(); l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    auto done = calls.wait([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); });
    auto deleted = finished(calls, done, [](gpointer item, GAsyncResult* r, GError** e) {
      return secret_item_delete_finish(SECRET_ITEM(item), r, e);
    }, item);
    if (!deleted) return std::move(deleted).error();
  }
  return true;
}

}  // namespace launcher::secret_store
